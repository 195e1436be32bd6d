import { describe, expect, it } from "vitest";
import { addCustomWord, canAddCustomWord, removeCustomWord, sanitizeCustomWord } from "./customWords";

const fifty = "x".repeat(50);

describe("custom words", () => {
  // typed text, the word taken (null: ignored), whether the Add button is enabled
  const table: [string, string | null, boolean][] = [
    ["Vellacor", "Vellacor", true],
    ["  Vellacor ", "Vellacor", false],
    ["<b>", "b", true],
    [`"quoted"`, "quoted", true],
    ["O'Brien", "OBrien", true],
    ["R&D", "RD", true],
    ["<&>", null, true],
    ["two words", null, false],
    ["tab\tinside", null, false],
    ["a <b", null, false],
    ["", null, false],
    ["   ", null, false],
    [fifty, fifty, true],
    [fifty + "x", null, false],
    // Removed characters do not count towards the limit.
    [fifty + "&", fifty, false],
    ["ÄÖÜßçñ", "ÄÖÜßçñ", true],
    ["日本語", "日本語", true],
    ["🎙️".repeat(25), "🎙️".repeat(25), true],
  ];
  it.each(table)("%j is taken as %j (button enabled: %s)", (typed, word, enabled) => {
    expect(sanitizeCustomWord(typed)).toBe(word);
    expect(canAddCustomWord(typed)).toBe(enabled);
  });

  it("adds at the end, refuses an exact duplicate and keeps case-different words", () => {
    expect(addCustomWord(["hello"], " Hello ")).toEqual({ kind: "add", words: ["hello", "Hello"] });
    expect(addCustomWord(["hello", "Hello"], "<Hello>")).toEqual({ kind: "duplicate", word: "Hello" });
    expect(addCustomWord(["hello"], "no way")).toEqual({ kind: "ignored" });
  });

  it("removes every entry equal to the word", () => {
    expect(removeCustomWord(["a", "b", "a", "A"], "a")).toEqual(["b", "A"]);
  });
});
