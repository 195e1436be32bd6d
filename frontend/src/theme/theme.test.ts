import { describe, expect, it } from "vitest";
import { isDarkTheme, parseStoredTheme, resolveTheme, THEMES } from "./theme";

describe("theme", () => {
  it.each([
    [null, "system"],
    ["", "system"],
    ["Dark", "system"],
    ["purple", "system"],
    ["dark", "dark"],
    ["caramellatte", "caramellatte"],
  ])("stored %j reads as %s", (stored, expected) => {
    expect(parseStoredTheme(stored)).toBe(expected);
  });

  it("resolves system by the scheme preference only", () => {
    expect(resolveTheme("system", true)).toBe("dark");
    expect(resolveTheme("system", false)).toBe("light");
    expect(resolveTheme("light", true)).toBe("light");
    expect(resolveTheme("nord", true)).toBe("nord");
  });

  it("knows the dark family", () => {
    const dark = THEMES.filter((t) => t !== "system" && isDarkTheme(t));
    expect(dark).toEqual(["dark", "sunset", "dracula", "night", "coffee"]);
  });
});
