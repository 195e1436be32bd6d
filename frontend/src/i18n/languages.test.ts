import { describe, expect, it, vi } from "vitest";
import { buildSupportedLanguages, getLanguageDirection, INTERFACE_LANGUAGES, matchLanguageTag } from "./languages";

const codes = INTERFACE_LANGUAGES.map((l) => l.code);

describe("interface languages", () => {
  it.each([
    ["en-US", "en"],
    ["en", "en"],
    ["zh-TW", "zh-TW"],
    ["ZH-tw", "zh-TW"],
    ["zh-tw", "zh-TW"],
    ["zh-CN", "zh"],
    ["zh-Hant", "zh"],
    ["pt-BR", "pt"],
    ["de-AT", "de"],
    ["AR-eg", "ar"],
    ["sv", null],
    ["sv-SE", null],
    ["xx-unknown", null],
    ["", null],
    [null, null],
    [undefined, null],
  ])("the tag %j selects %j", (tag, expected) => {
    expect(matchLanguageTag(tag, codes)).toBe(expected);
  });

  it("matches only what is offered", () => {
    expect(matchLanguageTag("pt-BR", ["en", "de"])).toBeNull();
    expect(matchLanguageTag("zh-TW", ["en", "zh"])).toBe("zh");
  });

  it.each([
    ["ar", "rtl"],
    ["ar-EG", "rtl"],
    ["AR", "rtl"],
    ["en", "ltr"],
    ["zh-TW", "ltr"],
    ["he", "ltr"],
    ["", "ltr"],
    [null, "ltr"],
  ])("%j runs %s", (code, expected) => {
    expect(getLanguageDirection(code)).toBe(expected);
  });

  it("lists bundled languages by priority, strays after them by name with a warning", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const list = buildSupportedLanguages(["ar", "xx", "de", "en", "aa"]);
    expect(list.map((l) => l.code)).toEqual(["en", "de", "ar", "aa", "xx"]);
    expect(list[0]).toEqual({ code: "en", name: "English", nativeName: "English", priority: 1 });
    expect(list[3]).toEqual({ code: "aa", name: "aa", nativeName: "aa" });
    expect(warn).toHaveBeenCalledTimes(2);
    expect(String(warn.mock.calls[0][0])).toContain("xx");
    warn.mockRestore();
  });

  it("has seventeen distinct languages in priority order, Arabic alone right to left", () => {
    expect(new Set(codes).size).toBe(17);
    expect(INTERFACE_LANGUAGES.map((l) => l.priority)).toEqual(codes.map((_, i) => i + 1));
    expect(INTERFACE_LANGUAGES.filter((l) => l.direction === "rtl").map((l) => l.code)).toEqual(["ar"]);
  });
});
