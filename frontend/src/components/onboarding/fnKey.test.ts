import { describe, expect, it } from "vitest";
import { combinationOf, tutorialShortcut, usesFnKey, type KeyPress } from "./fnKey";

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

describe("the tutorial's key cap", () => {
  const binding = (current: string, fallback = "ctrl+space") => ({ current_binding: current, default_binding: fallback });
  it.each([
    [binding("ctrl+shift+k"), "linux", "Ctrl + Shift + K"],
    [binding("", "alt+space"), "linux", "Alt + Space"],
    [binding("option+space"), "macos", "Option + Space"],
    // Before the record arrives: the usual combination in this desktop's key names.
    [undefined, "linux", "Ctrl + Shift + Space"],
    [undefined, "windows", "Ctrl + Shift + Space"],
    [undefined, "macos", "Cmd+Shift+Space"],
  ] as const)("%j on %s shows %s", (b, os, expected) => {
    expect(tutorialShortcut(b, os)).toBe(expected);
  });
});
