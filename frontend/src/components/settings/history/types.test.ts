import { describe, expect, it } from "vitest";
import { individualsOf, meetingsOf, renameTarget, segmentSource, type HistoryItem } from "./types";

const entry = (id: number) => ({ id, file_name: "", timestamp: 1, saved: false, title: "", transcription_text: "t" });

describe("history lists", () => {
  it("lists meetings with segments and individual entries, in the back end's order", () => {
    const items = [
      { type: "meeting", id: 3, title: "Empty", start_timestamp: 1, saved: false, segments: [] },
      { type: "individual", ...entry(9) },
      { type: "meeting", id: 2, title: "Standup", start_timestamp: 1, saved: false, segments: [entry(5)] },
      { type: "individual", ...entry(4) },
    ] as HistoryItem[];
    expect(meetingsOf(items).map((m) => m.id)).toEqual([2]);
    expect(individualsOf(items).map((e) => e.id)).toEqual([9, 4]);
  });

  it.each([
    ["Meeting (System Audio) 10:00", "System Audio"],
    ["Meeting (Mic)", "Mic"],
    ["Meeting ()", null],
    ["Dictation", null],
    ["", null],
  ])("badges a segment titled %j with %j", (title, badge) => {
    expect(segmentSource(title)).toBe(badge);
  });

  it.each([
    ["  New name  ", "Old", "New name"],
    ["   ", "Old", null],
    ["Old", "Old", null],
    [" Old ", "Old", null],
  ])("renames %j (stored %j) to %j", (input, stored, target) => {
    expect(renameTarget(input, stored)).toBe(target);
  });
});
