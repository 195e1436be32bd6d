// Rules of the file transcription page that need no screen.
export const ACCEPTED_EXTENSIONS = ["mp3", "wav", "m4a", "mp4", "ogg", "flac", "aac", "webm", "wma", "opus", "mkv", "mov", "avi"] as const;
export const VIDEO_EXTENSIONS = ["mp4", "webm", "mkv", "mov", "avi"] as const;
export const MAX_FILE_BYTES = 100 * 1024 * 1024;
export const MAX_FILE_SIZE_TEXT = "100MB";

// A file of exactly the limit is still taken.
export function isTooLarge(bytes: number): boolean {
  return bytes > MAX_FILE_BYTES;
}

export function fileNameOf(path: string): string {
  const at = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return at >= 0 ? path.slice(at + 1) : path;
}

// A name without a "." counts as all extension.
export function extensionOf(fileName: string): string {
  return fileName.slice(fileName.lastIndexOf(".") + 1).toLowerCase();
}

export function isAcceptedFile(fileName: string): boolean {
  return (ACCEPTED_EXTENSIONS as readonly string[]).includes(extensionOf(fileName));
}

export function isVideoFile(fileName: string): boolean {
  return (VIDEO_EXTENSIONS as readonly string[]).includes(extensionOf(fileName));
}

export interface TimedSegment {
  index: number;
  text: string;
  start_time_sec?: number | null;
  end_time_sec?: number | null;
}

export function joinSegments(segments: readonly TimedSegment[]): string {
  return segments.map((s) => s.text).join("\n");
}

const present = (v: number | null | undefined): v is number => typeof v === "number" && Number.isFinite(v);

export function isTimedList(segments: readonly TimedSegment[]): boolean {
  return segments.length > 1 || segments.some((s) => present(s.start_time_sec) || present(s.end_time_sec));
}

export function clockTime(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = String(s % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${sec}` : `${m}:${sec}`;
}

export function segmentTimeLabel(s: TimedSegment): string | null {
  if (!present(s.start_time_sec) && !present(s.end_time_sec)) return null;
  const start = clockTime(present(s.start_time_sec) ? s.start_time_sec : 0);
  return present(s.end_time_sec) ? `${start} - ${clockTime(s.end_time_sec)}` : start;
}

export function hasStart(s: TimedSegment): boolean {
  return present(s.start_time_sec);
}

// "File: talk.mp3" is listed as "talk.mp3"; only the exact prefix is cut.
export function fileEntryName(title: string): string {
  return title.startsWith("File: ") ? title.slice(6) : title;
}

// Transcriptions started one after the other: only the latest may show its
// outcome, whatever order they finish in.
export class LatestRequest {
  private current = 0;
  begin(): number {
    return ++this.current;
  }
  isLatest(ticket: number): boolean {
    return ticket === this.current;
  }
  // Drops whatever is running: "New Upload", "Try again", another view.
  invalidate(): void {
    ++this.current;
  }
}
