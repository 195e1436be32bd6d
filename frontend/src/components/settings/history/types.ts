import type { FileTranscriptionSegment } from "../../../generated/commands";

export interface HistoryEntry {
  type?: "individual";
  id: number;
  file_name: string;
  timestamp: number;
  saved: boolean;
  title: string;
  transcription_text: string;
  post_processed_text?: string | null;
  post_process_prompt?: string | null;
  session_id?: number | null;
  file_transcription_segments?: FileTranscriptionSegment[] | null;
}

export interface MeetingSession {
  type: "meeting";
  id: number;
  title: string;
  start_timestamp: number;
  end_timestamp?: number | null;
  saved: boolean;
  segments: HistoryEntry[];
}

export type HistoryItem = (HistoryEntry & { type: "individual" }) | MeetingSession;

export function meetingsOf(items: readonly HistoryItem[]): MeetingSession[] {
  return items.filter((i): i is MeetingSession => i.type === "meeting" && Array.isArray(i.segments) && i.segments.length > 0);
}

export function individualsOf(items: readonly HistoryItem[]): HistoryEntry[] {
  return items.filter((i): i is HistoryEntry & { type: "individual" } => i.type === "individual");
}

// "Meeting (Mic)" names the source a segment came from.
export function segmentSource(title: string | undefined): string | null {
  const m = /Meeting \((.+)\)/.exec(title ?? "");
  return m ? m[1] : null;
}

// What a rename commits: the trimmed text when it is new and not empty.
export function renameTarget(input: string, stored: string): string | null {
  const next = input.trim();
  return next !== "" && next !== stored ? next : null;
}

// The title the back end gives a new session: its start in English
// ("December 17, 2026 -  4:00PM"). Shown as a date of the interface language
// until the user renames the session.
const MONTHS = "January|February|March|April|May|June|July|August|September|October|November|December";
const GENERATED_TITLE = new RegExp(`^(${MONTHS}) {1,2}\\d{1,2}, -?\\d{4,} - {1,2}\\d{1,2}:\\d{2}(AM|PM)$`);
export function isGeneratedTitle(title: string): boolean {
  return GENERATED_TITLE.test(title);
}
