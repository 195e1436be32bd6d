// Showing a recording in the file manager or opening the recordings folder:
// when nothing answers, the page says so (the back end's reason included)
// rather than leaving the click without a visible effect.
import type { TFunction } from "i18next";
import { toast } from "sonner";
import { commands } from "../../generated/commands";

type Outcome = { status: "ok" | "error"; error?: string };

async function tell(call: () => Promise<Outcome>, log: string, say: (reason: string) => string): Promise<boolean> {
  let reason: string;
  try {
    const r = await call();
    if (r.status === "ok") return true;
    reason = String(r.error ?? "");
  } catch (e) {
    reason = String(e);
  }
  console.error(log, reason);
  toast.error(say(reason));
  return false;
}

export const revealRecording = (t: TFunction, fileName: string) =>
  tell(() => commands.revealAudioFile(fileName), "Failed to reveal audio file:", (reason) =>
    t("settings.history.revealFailed", { reason }),
  );

export const openRecordingsFolder = (t: TFunction) =>
  tell(() => commands.openRecordingsFolder(), "Failed to open recordings folder:", (reason) =>
    t("settings.history.openFolderFailed", { reason }),
  );
