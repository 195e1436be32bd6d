// Page tests drive the application's own windows through WebDriver; they
// reach the real bindings through this object. It exists only while the page
// is under automation (navigator.webdriver), which normal runs never allow.
import { convertFileSrc, currentLabel } from "./bridge/core";
import { emit, emitTo, listen, once } from "./bridge/event";
import { type as osType } from "./bridge/os";
import { commands } from "./generated/commands";
import { useSettingsStore } from "./stores/settingsStore";
import i18n, { syncLanguageFromSettings } from "./i18n";

export function exposeForPageTests(): void {
  if (!navigator.webdriver) return;
  Object.defineProperty(window, "__VELLACOR_PAGE_TEST__", {
    value: Object.freeze({
      commands, listen, once, emit, emitTo, convertFileSrc, currentLabel, osType,
      settingsStore: useSettingsStore,
      language: () => i18n.language,
      syncLanguage: syncLanguageFromSettings,
    }),
  });
}
