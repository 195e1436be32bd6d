import { convertFileSrc } from "../../bridge/core";
import { commands } from "../../generated/commands";

// A recording of the history as a URL the media element streams through the
// asset scheme (range requests), never as one whole read into the page.
export async function recordingUrl(fileName: string): Promise<string | null> {
  if (!fileName) return null;
  try {
    const r = await commands.getAudioFilePath(fileName);
    if (r.status === "error") {
      console.error("Failed to get audio file path:", r.error);
      return null;
    }
    return convertFileSrc(r.data);
  } catch (e) {
    console.error("Failed to get audio file path:", e);
    return null;
  }
}
