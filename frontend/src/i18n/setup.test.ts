// The translation set-up as the pages get it, with the bridge replaced by a
// small fake that answers the two calls the language sync makes.
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

type Answer = { settings: unknown; settingsFail?: boolean; locale: string | null; throws?: boolean };
let answer: Answer = { settings: { app_language: "" }, locale: null };
const calls: string[] = [];
const root = { dir: "", lang: "" };

beforeAll(() => {
  vi.stubGlobal("document", { documentElement: root });
  vi.stubGlobal("window", {
    __VELLACOR__: {
      label: "main",
      osType: "linux",
      listen: async () => () => {},
      invoke: async (cmd: string) => {
        calls.push(cmd);
        if (answer.throws) throw new Error("bridge gone");
        if (cmd === "get_app_settings") {
          if (answer.settingsFail) throw "settings file unreadable";
          return answer.settings;
        }
        if (cmd === "plugin:os|locale") return answer.locale;
        throw `unexpected ${cmd}`;
      },
    },
  });
});
afterAll(() => vi.unstubAllGlobals());

async function setup() {
  return await import("./index");
}

describe("translation set-up", () => {
  beforeEach(async () => {
    const { default: i18n } = await setup();
    await i18n.changeLanguage("en");
    calls.length = 0;
  });

  it("starts in English with the document root following every change", async () => {
    const { default: i18n, initialSync } = await setup();
    await initialSync;
    expect(i18n.language).toBe("en");
    expect(root).toEqual({ dir: "ltr", lang: "en" });
    await i18n.changeLanguage("zh-TW");
    expect(root).toEqual({ dir: "ltr", lang: "zh-TW" });
    // Arabic's resource may come from another tree; the handler is what matters here.
    i18n.emit("languageChanged", "ar");
    expect(root).toEqual({ dir: "rtl", lang: "ar" });
    await i18n.changeLanguage("de");
    expect(root).toEqual({ dir: "ltr", lang: "de" });
  });

  it("picks singular and plural of a counted text", async () => {
    const { default: i18n } = await setup();
    expect(i18n.t("settings.history.segments", { count: 1 })).toBe("segment");
    expect(i18n.t("settings.history.segments", { count: 0 })).toBe("segments");
    expect(i18n.t("settings.history.segments", { count: 2 })).toBe("segments");
  });

  it("inserts values as they are, leaving escaping to the renderer", async () => {
    const { default: i18n } = await setup();
    expect(i18n.t("errors.recordingFailed", { error: "<b>mic</b> & 'x'" })).toBe(
      "Failed to start recording: <b>mic</b> & 'x'",
    );
    expect(i18n.t("settings.debug.recordingRetention.preserveLimit", { count: 100 })).toBe("Keep latest 100");
  });

  it("falls back to English, then to the default text, then to the key", async () => {
    const { default: i18n } = await setup();
    await i18n.changeLanguage("de");
    i18n.addResource("en", "translation", "test.onlyEnglish", "Only English");
    expect(i18n.t("test.onlyEnglish")).toBe("Only English");
    expect(i18n.t("test.nowhere", { defaultValue: "Fallback" })).toBe("Fallback");
    expect(i18n.t("test.nowhere")).toBe("test.nowhere");
    // A resource text wins over a default text.
    await i18n.changeLanguage("en");
    expect(i18n.t("overlay.cancel", { defaultValue: "Abort" })).toBe("Cancel");
  });

  it("has texts for the overlay's cancel button and the upload stages", async () => {
    const { default: i18n } = await setup();
    for (const key of [
      "overlay.cancel",
      "fileTranscription.stagePresigning",
      "fileTranscription.stageUploading",
      "fileTranscription.stageProcessing",
    ]) {
      expect(i18n.exists(key), key).toBe(true);
    }
  });

  it.each([
    ["the stored language", { settings: { app_language: "zh-TW" }, locale: "de-AT" }, "zh-TW", ["get_app_settings"]],
    ["a stored tag in any case", { settings: { app_language: "ZH-tw" }, locale: null }, "zh-TW", ["get_app_settings"]],
    ["a stored region by its language", { settings: { app_language: "en-US" }, locale: "de" }, "en", ["get_app_settings"]],
    ["the locale when none is stored", { settings: { app_language: "" }, locale: "de-AT" }, "de", ["get_app_settings", "plugin:os|locale"]],
    ["the locale when the settings fail", { settings: null, settingsFail: true, locale: "ja-JP" }, "ja", ["get_app_settings", "plugin:os|locale"]],
    ["nothing for an unknown stored language", { settings: { app_language: "sv" }, locale: "de" }, "fr", ["get_app_settings"]],
    ["nothing for an unknown locale", { settings: {}, locale: "sv-SE" }, "fr", ["get_app_settings", "plugin:os|locale"]],
    ["nothing for no locale", { settings: {}, locale: null }, "fr", ["get_app_settings", "plugin:os|locale"]],
  ])("sync follows %s", async (_what, given, expected, expectedCalls) => {
    const { default: i18n, syncLanguageFromSettings } = await setup();
    await i18n.changeLanguage("fr");
    answer = given as Answer;
    await syncLanguageFromSettings();
    expect(i18n.language).toBe(expected);
    expect(calls).toEqual(expectedCalls);
  });

  it("keeps the language and warns when the sync throws", async () => {
    const { default: i18n, syncLanguageFromSettings } = await setup();
    await i18n.changeLanguage("fr");
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    answer = { settings: null, locale: null, throws: true };
    await syncLanguageFromSettings();
    expect(i18n.language).toBe("fr");
    expect(warn).toHaveBeenCalledWith("Failed to sync language from settings:", expect.any(Error));
    warn.mockRestore();
  });

  it("bundles only English; another language's texts are there once a change to it resolves", async () => {
    const { default: i18n, resources } = await setup();
    expect(resources.en).toBeDefined();
    expect(resources.ko).toBeUndefined();
    expect(i18n.hasResourceBundle("ko", "translation")).toBe(false);
    await i18n.changeLanguage("ko");
    expect(i18n.language).toBe("ko");
    expect(i18n.hasResourceBundle("ko", "translation")).toBe(true);
    expect(i18n.t("overlay.cancel")).not.toBe(i18n.t("overlay.cancel", { lng: "en" }));
    // A sync to a language not loaded yet also waits for its texts.
    answer = { settings: { app_language: "uk" }, locale: null };
    await (await setup()).syncLanguageFromSettings();
    expect(i18n.language).toBe("uk");
    expect(i18n.t("overlay.cancel")).not.toBe("Cancel");
  });

  it("offers every language with texts, in the table's order", async () => {
    const { SUPPORTED_LANGUAGES, INTERFACE_LANGUAGES } = await setup();
    const folders = Object.keys(import.meta.glob("./locales/*/translation.json")).map((p) => p.split("/")[2]);
    expect(SUPPORTED_LANGUAGES.map((l) => l.code)).toEqual(
      INTERFACE_LANGUAGES.map((l) => l.code).filter((c) => folders.includes(c)),
    );
    expect(folders).toHaveLength(INTERFACE_LANGUAGES.length);
    expect(SUPPORTED_LANGUAGES.find((l) => l.code === "zh-TW")).toEqual({
      code: "zh-TW",
      name: "Traditional Chinese",
      nativeName: "繁體中文",
      priority: 3,
    });
  });
});
