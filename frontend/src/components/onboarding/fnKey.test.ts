import { describe, expect, it } from "vitest";
import { combinationOf, usesFnKey, type KeyPress } from "./fnKey";

const press = (key: string, code: string, mods: Partial<KeyPress> = {}): KeyPress => ({
  key, code, ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, ...mods,
});

describe("the Fn key", () => {
  it.each([
    ["fn", true], ["Fn", true], [" fn + space", true], ["function", true], ["ctrl+fn", true],
    ["ctrl+shift+space", false], ["f5", false], ["fnord", false], ["", false], [undefined, false],
  ])("%j uses Fn: %s", (b, expected) => {
    expect(usesFnKey(b)).toBe(expected);
  });

  it.each([
    [press("K", "KeyK", { ctrlKey: true, shiftKey: true }), "ctrl+shift+k"],
    [press(" ", "Space", { ctrlKey: true, altKey: true }), "ctrl+alt+space"],
    [press("ф", "KeyA", { altKey: true }), "alt+a"],
    [press("!", "Digit1", { shiftKey: true, ctrlKey: true }), "ctrl+shift+1"],
    [press("F8", "F8"), "f8"],
    [press("k", "KeyK"), null],
    [press("Control", "ControlLeft", { ctrlKey: true }), null],
    [press("Unidentified", "", { ctrlKey: true }), null],
  ])("records %j as %j", (e, expected) => {
    expect(combinationOf(e)).toBe(expected);
  });
});
