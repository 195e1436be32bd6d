// The history limit is committed once (blur or Enter), never per keystroke:
// the back end prunes as soon as it stores a limit, so the 1 on the way to
// 150 would delete all but the newest entry.

export type LimitCommit = { kind: "none" } | { kind: "send"; limit: number };

export function parseHistoryLimit(text: string): number | null {
  const trimmed = text.trim();
  if (!/^[+-]?\d+$/.test(trimmed)) return null;
  const n = Number.parseInt(trimmed, 10);
  return Number.isSafeInteger(n) && n >= 0 ? n : null;
}

export function historyLimitCommit(text: string, stored: number | undefined): LimitCommit {
  const limit = parseHistoryLimit(text);
  if (limit === null || limit === stored) return { kind: "none" };
  return { kind: "send", limit };
}

// A history item as the back end lists it: an entry, or a meeting session
// with its segments (each segment is a row the count rule can prune).
export interface HistoryItemLike {
  saved?: boolean;
  segments?: { saved?: boolean }[];
}

// How many unsaved rows a limit would delete under the keep-latest rule.
export function rowsPrunedByLimit(items: readonly HistoryItemLike[], limit: number): number {
  let unsaved = 0;
  for (const item of items) {
    if (Array.isArray(item.segments)) unsaved += item.segments.filter((s) => !s.saved).length;
    else if (!item.saved) unsaved += 1;
  }
  return Math.max(0, unsaved - limit);
}

// How many rows a lower limit would delete now, or -1 when the entries
// cannot be listed.
export async function rowsDeletedBy(
  limit: number,
  list: () => Promise<{ status: "ok"; data: unknown } | { status: "error"; error: unknown }>,
): Promise<number> {
  try {
    const r = await list();
    if (r.status === "ok") return rowsPrunedByLimit(r.data as HistoryItemLike[], limit);
    console.error("Failed to count history entries:", r.error);
  } catch (e) {
    console.error("Failed to count history entries:", e);
  }
  return -1;
}

// An unknown count is taken as some, so the user is asked rather than surprised.
export function asksBeforeLowering(rows: number): boolean {
  return rows !== 0;
}
