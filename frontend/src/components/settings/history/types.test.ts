import { describe, expect, it } from "vitest";
import { individualsOf, isGeneratedTitle, meetingsOf, renameTarget, segmentSource, type HistoryItem } from "./types";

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

  it.each([
    ["December 17, 2026 -  4:00PM", true],
    ["May  7, 2026 - 12:05AM", true],
    ["January 1, 2027 - 11:59PM", true],
    ["Standup December 17, 2026 -  4:00PM", false],
    ["December 17, 2026 -  4:00PM notes", false],
    ["Dezember 17, 2026 -  4:00PM", false],
    ["Recording 1766000000", false],
    ["", false],
  ])("takes %j as the back end's own title: %j", (title, generated) => {
    expect(isGeneratedTitle(title)).toBe(generated);
  });
});
