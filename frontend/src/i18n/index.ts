// The translation set-up every page imports once, before it renders: all
// resources are bundled, English is the start and the fallback, and the
// language follows the settings (or the system locale when they name none).
import i18n, { type Resource } from "i18next";
import { initReactI18next } from "react-i18next";
import { commands } from "../generated/commands";
import { locale as systemLocale } from "../bridge/os";
import {
  applyLanguageDirection,
  buildSupportedLanguages,
  matchLanguageTag,
  type SupportedLanguage,
} from "./languages";

export {
  INTERFACE_LANGUAGES,
  applyLanguageDirection,
  getLanguageDirection,
  type InterfaceLanguage,
  type SupportedLanguage,
  type TextDirection,
} from "./languages";

type Texts = { [key: string]: string | Texts };

const files = import.meta.glob<Texts>("./locales/*/translation.json", { eager: true, import: "default" });

// The folder name is the language code.
export const resources: Resource = Object.fromEntries(
  Object.entries(files).map(([path, texts]) => [path.split("/")[2], { translation: texts }]),
);

export const SUPPORTED_LANGUAGES: readonly SupportedLanguage[] = buildSupportedLanguages(Object.keys(resources));

const codes = SUPPORTED_LANGUAGES.map((l) => l.code);

export function matchInterfaceLanguage(tag: string | null | undefined): string | null {
  return matchLanguageTag(tag, codes);
}

void i18n.use(initReactI18next).init({
  resources,
  lng: "en",
  fallbackLng: "en",
  supportedLngs: codes,
  // "zh-TW" is a resource of its own, not a regional variant of "zh".
  nonExplicitSupportedLngs: false,
  load: "currentOnly",
  ns: ["translation"],
  defaultNS: "translation",
  // React escapes what it renders; escaping here as well would show entities.
  interpolation: { escapeValue: false },
  returnNull: false,
  initAsync: false,
  react: { useSuspense: false },
});

i18n.on("languageChanged", applyLanguageDirection);
applyLanguageDirection(i18n.language);

async function changeTo(tag: string | null | undefined): Promise<void> {
  const code = matchInterfaceLanguage(tag);
  if (code && code !== i18n.language) await i18n.changeLanguage(code);
}

// The stored `app_language` decides; only when the settings cannot be read or
// hold no language does the system locale. A tag that matches nothing keeps
// the current language.
export async function syncLanguageFromSettings(): Promise<void> {
  try {
    const result = await commands.getAppSettings();
    const stored = result.status === "ok" ? result.data.app_language : undefined;
    if (typeof stored === "string" && stored !== "") {
      await changeTo(stored);
    } else {
      await changeTo(await systemLocale());
    }
  } catch (e) {
    console.warn("Failed to sync language from settings:", e);
  }
}

// Each page takes its language from the settings when it loads.
export const initialSync: Promise<void> = syncLanguageFromSettings();

export default i18n;
