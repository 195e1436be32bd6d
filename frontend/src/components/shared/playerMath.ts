// Numbers the media player shows: time labels and the seek bar's fill.

// Whole minutes (not bounded), a colon and two-digit seconds.
export function formatPlayerTime(seconds: number): string {
  if (!Number.isFinite(seconds)) return "0:00";
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

// Full when less than a tenth of a second remains, so a finished recording
// never shows a sliver of empty track.
export function fillPercent(time: number, duration: number): number {
  if (!(duration > 0)) return 0;
  if (duration - time < 0.1) return 100;
  return Math.min(100, Math.max(0, (time / duration) * 100));
}

// The recording's date for the interface language; a text that is not a
// number of Unix seconds is shown as it is.
export function formatHistoryDate(timestamp: string, language: string): string {
  const trimmed = String(timestamp).trim();
  if (!/^[+-]?\d+$/.test(trimmed)) return timestamp;
  const date = new Date(Number(trimmed) * 1000);
  if (Number.isNaN(date.getTime())) return timestamp;
  try {
    return new Intl.DateTimeFormat(language, {
      year: "numeric",
      month: "long",
      day: "numeric",
      hour: "2-digit",
      minute: "2-digit",
    }).format(date);
  } catch (e) {
    console.error("Failed to format date:", e);
    return timestamp;
  }
}
