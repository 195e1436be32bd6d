import { describe, expect, it, vi } from "vitest";
import {
  asksBeforeLowering,
  historyLimitCommit,
  parseHistoryLimit,
  rowsDeletedBy,
  rowsPrunedByLimit,
  rowsPrunedByRetention,
} from "./historyLimit";

describe("history limit", () => {
  it.each([
    ["150", 150],
    [" 42 ", 42],
    ["0", 0],
    ["+7", 7],
    ["2000", 2000],
    ["", null],
    ["-1", null],
    ["1.5", null],
    ["1e3", null],
    ["abc", null],
    ["12abc", null],
    ["99999999999999999999", null],
  ])("parses %j as %j", (text, value) => expect(parseHistoryLimit(text)).toBe(value));

  it.each([
    ["150", 5, { kind: "send", limit: 150 }],
    ["3", 5, { kind: "send", limit: 3 }],
    ["5", 5, { kind: "none" }],
    ["", 5, { kind: "none" }],
    ["-4", 5, { kind: "none" }],
    ["0", undefined, { kind: "send", limit: 0 }],
  ] as const)("commits %j over %j as %j", (text, stored, out) => expect(historyLimitCommit(text, stored)).toEqual(out));

  it("counts the unsaved rows beyond the limit, meeting segments included unless their session is saved", () => {
    const items = [
      { saved: false },
      { saved: true },
      { saved: false, segments: [{ saved: false }, { saved: false }, { saved: true }] },
      { saved: true, segments: [{ saved: false }, { saved: false }] },
      { saved: false },
    ];
    expect(rowsPrunedByLimit(items, 10)).toBe(0);
    expect(rowsPrunedByLimit(items, 4)).toBe(0);
    expect(rowsPrunedByLimit(items, 3)).toBe(1);
    expect(rowsPrunedByLimit(items, 0)).toBe(4);
  });

  it.each([
    ["never", 0],
    ["months3", 1],
    ["weeks2", 3],
    ["days3", 4],
    ["preserve_limit", 3],
    ["unknown", 0],
  ])("counts the unsaved rows the period %s would delete now: %i", (period, rows) => {
    const now = 100_000_000;
    const day = 86400;
    const items = [
      { saved: false, timestamp: now - 100 * day },
      { saved: true, timestamp: now - 200 * day },
      { saved: false, timestamp: now - 3 * day + 10 },
      { saved: false, timestamp: now - 3 * day - 10 },
      {
        saved: false,
        segments: [
          { saved: false, timestamp: now - 20 * day },
          { saved: true, timestamp: now - 20 * day },
          { saved: false, timestamp: now - 15 * day },
          { saved: false, timestamp: now - day },
        ],
      },
      // A saved session keeps every segment, however old.
      { saved: true, segments: [{ saved: false, timestamp: now - 200 * day }] },
    ];
    expect(rowsPrunedByRetention(items, period, 3, now)).toBe(rows);
  });

  const two = [{ saved: false }, { saved: false }];
  it.each([
    ["a count of rows to delete", true, 1, () => Promise.resolve({ status: "ok" as const, data: two })],
    ["nothing to delete", false, 2, () => Promise.resolve({ status: "ok" as const, data: two })],
    ["an error answer", true, 1, () => Promise.resolve({ status: "error" as const, error: "database locked" })],
    ["a failed call", true, 1, () => Promise.reject(new Error("bridge gone"))],
  ])("on %s, asks before lowering the limit: %s", async (_what, asks, limit, list) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(asksBeforeLowering(await rowsDeletedBy(limit, list))).toBe(asks);
    vi.restoreAllMocks();
  });
});
