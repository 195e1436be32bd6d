import { describe, expect, it } from "vitest";
import { addFillerWord, removeFillerWord, sanitizeFillerWord } from "./fillerWords";

describe("filler-word input", () => {
  it.each([
    ["  um ", "um"],
    ["you \t  know", "you know"],
    ["", null],
    [" \n ", null],
    ["x".repeat(50), "x".repeat(50)],
    ["x".repeat(51), null],
    ["é".repeat(50), "é".repeat(50)],
  ])("%j becomes %j", (text, word) => {
    expect(sanitizeFillerWord(text)).toBe(word);
  });

  it.each([
    { words: null, text: "um", outcome: { kind: "add", words: ["um"] } },
    { words: ["um"], text: " uh ", outcome: { kind: "add", words: ["um", "uh"] } },
    { words: ["Um"], text: "UM", outcome: { kind: "duplicate", word: "Um" } },
    { words: ["um"], text: "   ", outcome: { kind: "ignored" } },
    { words: null, text: "", outcome: { kind: "ignored" } },
  ])("adding $text to $words", ({ words, text, outcome }) => {
    expect(addFillerWord(words, text)).toEqual(outcome);
  });

  it("removes only the exact entry and leaves the list it was given alone", () => {
    const words = ["um", "Um", "uh"];
    expect(removeFillerWord(words, "Um")).toEqual(["um", "uh"]);
    expect(words).toEqual(["um", "Um", "uh"]);
  });
});
