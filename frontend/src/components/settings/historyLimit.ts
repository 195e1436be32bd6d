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
// with its segments (each segment is a row the count rule can prune, unless
// the session is saved: then all of them stay and none counts).
export interface HistoryItemLike {
  saved?: boolean;
  segments?: { saved?: boolean }[];
}

// How many unsaved rows a limit would delete under the keep-latest rule.
export function rowsPrunedByLimit(items: readonly HistoryItemLike[], limit: number): number {
  let unsaved = 0;
  for (const item of items) {
    if (Array.isArray(item.segments)) unsaved += item.saved ? 0 : item.segments.filter((s) => !s.saved).length;
    else if (!item.saved) unsaved += 1;
  }
  return Math.max(0, unsaved - limit);
}

// Seconds of age beyond which a retention period deletes an unsaved row.
const RETENTION_MAX_AGE: Record<string, number> = { days3: 259200, weeks2: 1209600, months3: 7776000 };

// How many unsaved rows choosing this retention period would delete now.
export function rowsPrunedByRetention(
  items: readonly (HistoryItemLike & { timestamp?: number; segments?: { saved?: boolean; timestamp?: number }[] })[],
  period: string,
  limit: number,
  nowSeconds: number,
): number {
  if (period === "preserve_limit") return rowsPrunedByLimit(items, limit);
  const age = RETENTION_MAX_AGE[period];
  if (age === undefined) return 0;
  const cutoff = nowSeconds - age;
  const old = (row: { saved?: boolean; timestamp?: number }) => !row.saved && typeof row.timestamp === "number" && row.timestamp < cutoff;
  let rows = 0;
  for (const item of items) {
    if (Array.isArray(item.segments)) rows += item.saved ? 0 : item.segments.filter(old).length;
    else if (old(item)) rows += 1;
  }
  return rows;
}

type ItemList = () => Promise<{ status: "ok"; data: unknown } | { status: "error"; error: unknown }>;

// How many rows `count` finds in the listed entries, or -1 when they cannot be listed.
export async function rowsCountedIn(list: ItemList, count: (items: HistoryItemLike[]) => number): Promise<number> {
  try {
    const r = await list();
    if (r.status === "ok") return count(r.data as HistoryItemLike[]);
    console.error("Failed to count history entries:", r.error);
  } catch (e) {
    console.error("Failed to count history entries:", e);
  }
  return -1;
}

// How many rows a lower limit would delete now, or -1 when the entries
// cannot be listed.
export function rowsDeletedBy(limit: number, list: ItemList): Promise<number> {
  return rowsCountedIn(list, (items) => rowsPrunedByLimit(items, limit));
}

// An unknown count is taken as some, so the user is asked rather than surprised.
export function asksBeforeLowering(rows: number): boolean {
  return rows !== 0;
}
