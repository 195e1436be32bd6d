// The translation set-up every page imports once, before it renders: English
// is bundled as the start and the fallback, every other language is a chunk of
// its own loaded when the language is chosen (any changeLanguage waits for it),
// and the language follows the settings (or the system locale when they name none).
import i18n, { type BackendModule, type Resource } from "i18next";
import { initReactI18next } from "react-i18next";
import { commands } from "../generated/commands";
import { locale as systemLocale } from "../bridge/os";
import { listen } from "../bridge/event";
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

// The folder name is the language code.
const codeOf = (path: string) => path.split("/")[2];

// Every page parses what it bundles: only English, the fallback.
const english = import.meta.glob<Texts>("./locales/en/translation.json", { eager: true, import: "default" });
export const resources: Resource = Object.fromEntries(
  Object.entries(english).map(([path, texts]) => [codeOf(path), { translation: texts }]),
);

const loaders: Record<string, () => Promise<Texts>> = Object.fromEntries(
  Object.entries(
    import.meta.glob<Texts>(["./locales/*/translation.json", "!./locales/en/translation.json"], { import: "default" }),
  ).map(([path, load]) => [codeOf(path), load]),
);

const loadLanguage: BackendModule = {
  type: "backend",
  init: () => {},
  read: (language, _namespace, done) => {
    const load = loaders[language];
    if (!load) return done(null, {});
    load().then(
      (texts) => done(null, texts),
      (e) => done(e instanceof Error ? e : new Error(String(e)), false),
    );
  },
};

export const SUPPORTED_LANGUAGES: readonly SupportedLanguage[] = buildSupportedLanguages([
  ...Object.keys(resources),
  ...Object.keys(loaders),
]);

const codes = SUPPORTED_LANGUAGES.map((l) => l.code);

export function matchInterfaceLanguage(tag: string | null | undefined): string | null {
  return matchLanguageTag(tag, codes);
}

void i18n.use(loadLanguage).use(initReactI18next).init({
  resources,
  partialBundledLanguages: true,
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

// The panels stay loaded while hidden: they switch as soon as a new language
// is stored, so that they appear in it (and in its direction) at once.
export function followStoredLanguage(): void {
  listen<string>("app-language-changed", () => void syncLanguageFromSettings()).catch((e) =>
    console.error("Failed to follow the interface language:", e),
  );
}

export default i18n;
