import { describe, expect, it } from "vitest";
import {
  KeyRecording,
  buildCombination,
  formatKeyCombination,
  getKeyName,
  normalizeKey,
  osKind,
  type KeyEventLike,
  type OsKind,
} from "./shortcutKeys";

describe("getKeyName", () => {
  const cases: [KeyEventLike, OsKind, string][] = [
    [{ code: "F5" }, "linux", "f5"],
    [{ code: "F12" }, "linux", "f12"],
    [{ code: "KeyA" }, "linux", "a"],
    [{ code: "Digit7" }, "linux", "7"],
    [{ code: "Numpad3" }, "linux", "numpad 3"],
    [{ code: "ShiftRight" }, "linux", "shift"],
    [{ code: "ControlLeft" }, "linux", "ctrl"],
    [{ code: "AltLeft" }, "linux", "alt"],
    [{ code: "AltRight" }, "macos", "option"],
    [{ code: "MetaLeft" }, "linux", "super"],
    [{ code: "OSRight" }, "windows", "super"],
    [{ code: "MetaRight" }, "macos", "command"],
    [{ code: "Space" }, "linux", "space"],
    [{ code: "Escape" }, "linux", "esc"],
    [{ code: "ArrowLeft" }, "linux", "left"],
    [{ code: "CapsLock" }, "linux", "caps lock"],
    [{ code: "NumpadAdd" }, "linux", "numpad +"],
    [{ code: "Backslash" }, "linux", "\\"],
    [{ code: "Quote" }, "linux", "'"],
    [{ code: "Backquote" }, "linux", "`"],
    // Keys the desktop service on Linux writes without a blank.
    [{ code: "PageUp" }, "linux", "pageup"],
    [{ code: "PageDown" }, "linux", "pagedown"],
    [{ code: "PrintScreen" }, "linux", "printscreen"],
    [{ code: "PageUp" }, "macos", "page up"],
    [{ code: "PrintScreen" }, "windows", "print screen"],
    // Unlisted codes: lower case, no blank inserted.
    [{ code: "NumpadEnter" }, "linux", "numpadenter"],
    [{ code: "IntlBackslash" }, "linux", "intlbackslash"],
    // No physical code: the key value.
    [{ key: "Control" }, "linux", "ctrl"],
    [{ key: "Alt" }, "macos", "option"],
    [{ key: "Alt" }, "linux", "alt"],
    [{ key: "Meta" }, "windows", "win"],
    [{ key: "OS" }, "linux", "super"],
    [{ key: "Meta" }, "macos", "command"],
    [{ key: " " }, "linux", "space"],
    [{ key: "Escape" }, "linux", "esc"],
    [{ key: "Q" }, "linux", "q"],
    // Neither.
    [{ keyCode: 229 }, "linux", "unknown-229"],
    [{}, "linux", "unknown-0"],
  ];
  it.each(cases)("%j on %s is %s", (event, os, name) => {
    expect(getKeyName(event, os)).toBe(name);
  });

  it("reduces the reported system to four kinds", () => {
    expect(["linux", "macos", "Windows", "freebsd", undefined].map(osKind)).toEqual([
      "linux",
      "macos",
      "windows",
      "unknown",
      "unknown",
    ]);
  });
});

describe("normalizeKey and formatKeyCombination", () => {
  it.each([
    ["left shift", "shift"],
    ["right alt", "alt"],
    ["left", "left"],
    ["left shift key", "left shift key"],
    ["page up", "page up"],
  ])("normalizeKey(%j) is %j", (name, out) => expect(normalizeKey(name)).toBe(out));

  it.each([
    ["", ""],
    ["option+shift+space", "Option + Shift + Space"],
    ["ctrl + k", "Ctrl + K"],
    ["page up", "Page Up"],
    ["command_left", "Left Command"],
    ["command_right+a", "Right Command + A"],
    ["fn", "fn"],
    ["f12", "F12"],
    ["ctrl+/", "Ctrl + /"],
    ["a++", "A +  + "],
  ])("formatKeyCombination(%j) is %j", (text, shown) => expect(formatKeyCombination(text)).toBe(shown));

  it.each([
    ["ctrl+option+space", "linux", "Ctrl + Alt + Space"],
    ["command+shift+k", "linux", "Super + Shift + K"],
    ["option_left+cmd", "windows", "Left Alt + Super"],
    ["ctrl+option+space", "macos", "Ctrl + Option + Space"],
    ["alt+super+a", "linux", "Alt + Super + A"],
  ] as [string, OsKind, string][])("formatKeyCombination(%j) on %s is %j", (text, os, shown) =>
    expect(formatKeyCombination(text, os)).toBe(shown));
});

describe("recording", () => {
  // Each step: "+name" presses, "-name" releases; the result is the
  // combination the last release finished, or null.
  const cases: [string, string[], string | null][] = [
    ["modifiers keep press order among themselves", ["+shift", "+alt", "+space", "-space", "-alt", "-shift"], "shift+alt+space"],
    ["a modifier pressed after the key still comes first", ["+a", "+ctrl", "-a", "-ctrl"], "ctrl+a"],
    ["every key pressed before the last release counts", ["+ctrl", "+a", "-a", "+b", "-b", "-ctrl"], "ctrl+a+b"],
    ["a key pressed twice is recorded once", ["+ctrl", "+k", "-k", "+k", "-k", "-ctrl"], "ctrl+k"],
    ["modifiers alone are sent unchanged", ["+ctrl", "+shift", "-shift", "-ctrl"], "ctrl+shift"],
    ["nothing is finished while a key is held", ["+ctrl", "+a", "-a"], null],
    ["a release without a press finishes nothing", ["-a"], null],
  ];
  it.each(cases)("%s", (_what, steps, result) => {
    const r = new KeyRecording();
    let finished: string | null = null;
    for (const step of steps) {
      const name = step.slice(1);
      if (step[0] === "+") r.press(name);
      else finished = r.release(name);
    }
    expect(finished).toBe(result);
  });

  it("orders modifiers by their names in any case", () => {
    expect(buildCombination(["x", "Meta", "cmd", "windows"])).toBe("Meta+cmd+windows+x");
  });

  it("starts empty again after clear", () => {
    const r = new KeyRecording();
    r.press("ctrl");
    r.clear();
    r.press("a");
    expect(r.release("a")).toBe("a");
  });
});
