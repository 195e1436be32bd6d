import { describe, expect, it, vi } from "vitest";
import { asksBeforeLowering, historyLimitCommit, parseHistoryLimit, rowsDeletedBy, rowsPrunedByLimit } from "./historyLimit";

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

  it("counts the unsaved rows beyond the limit, meeting segments included", () => {
    const items = [
      { saved: false },
      { saved: true },
      { saved: false, segments: [{ saved: false }, { saved: false }, { saved: true }] },
      { saved: false },
    ];
    expect(rowsPrunedByLimit(items, 10)).toBe(0);
    expect(rowsPrunedByLimit(items, 4)).toBe(0);
    expect(rowsPrunedByLimit(items, 3)).toBe(1);
    expect(rowsPrunedByLimit(items, 0)).toBe(4);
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
