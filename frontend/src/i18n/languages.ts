// The interface languages and the pure rules around them: which resource a
// language tag selects and which way its text runs. Kept free of the
// translation library so that the rules can be tested on their own.

export type TextDirection = "ltr" | "rtl";

export interface InterfaceLanguage {
  code: string;
  name: string;
  nativeName: string;
  priority: number;
  direction?: TextDirection;
}

export const INTERFACE_LANGUAGES: readonly InterfaceLanguage[] = [
  { code: "en", name: "English", nativeName: "English", priority: 1 },
  { code: "zh", name: "Simplified Chinese", nativeName: "简体中文", priority: 2 },
  { code: "zh-TW", name: "Traditional Chinese", nativeName: "繁體中文", priority: 3 },
  { code: "es", name: "Spanish", nativeName: "Español", priority: 4 },
  { code: "fr", name: "French", nativeName: "Français", priority: 5 },
  { code: "de", name: "German", nativeName: "Deutsch", priority: 6 },
  { code: "ja", name: "Japanese", nativeName: "日本語", priority: 7 },
  { code: "ko", name: "Korean", nativeName: "한국어", priority: 8 },
  { code: "vi", name: "Vietnamese", nativeName: "Tiếng Việt", priority: 9 },
  { code: "pl", name: "Polish", nativeName: "Polski", priority: 10 },
  { code: "it", name: "Italian", nativeName: "Italiano", priority: 11 },
  { code: "ru", name: "Russian", nativeName: "Русский", priority: 12 },
  { code: "uk", name: "Ukrainian", nativeName: "Українська", priority: 13 },
  { code: "pt", name: "Portuguese", nativeName: "Português", priority: 14 },
  { code: "cs", name: "Czech", nativeName: "Čeština", priority: 15 },
  { code: "tr", name: "Turkish", nativeName: "Türkçe", priority: 16 },
  { code: "ar", name: "Arabic", nativeName: "العربية", priority: 17, direction: "rtl" },
];

// One entry of the list the interface-language selector offers.
export interface SupportedLanguage {
  code: string;
  name: string;
  nativeName: string;
  priority?: number;
}

// The selector's list for the resources that are actually bundled: known
// languages by priority, then any stray resource by name (with a warning, since
// it means a folder was added without its table row).
export function buildSupportedLanguages(codes: readonly string[]): SupportedLanguage[] {
  const known: SupportedLanguage[] = [];
  const unknown: SupportedLanguage[] = [];
  for (const code of codes) {
    const row = INTERFACE_LANGUAGES.find((l) => l.code === code);
    if (row) {
      known.push({ code, name: row.name, nativeName: row.nativeName, priority: row.priority });
    } else {
      console.warn(`Interface language without metadata: ${code}`);
      unknown.push({ code, name: code, nativeName: code });
    }
  }
  known.sort((a, b) => a.priority! - b.priority!);
  unknown.sort((a, b) => a.name.localeCompare(b.name));
  return [...known, ...unknown];
}

// The code among `codes` that a language tag (a setting such as "zh-TW" or a
// system locale such as "pt-BR") selects: the whole tag first, whatever its
// case, then its primary subtag. Nothing when neither is offered.
export function matchLanguageTag(tag: string | null | undefined, codes: readonly string[]): string | null {
  if (!tag) return null;
  const lower = tag.toLowerCase();
  const whole = codes.find((c) => c.toLowerCase() === lower);
  if (whole) return whole;
  const primary = lower.split("-")[0];
  return codes.find((c) => c === primary) ?? null;
}

export function getLanguageDirection(code: string | null | undefined): TextDirection {
  const primary = (code ?? "").split("-")[0].toLowerCase();
  const row = INTERFACE_LANGUAGES.find((l) => l.code.toLowerCase() === primary);
  return row?.direction === "rtl" ? "rtl" : "ltr";
}

// The document root carries the language and its direction, so that the
// engine lays out every page right to left for Arabic.
export function applyLanguageDirection(code: string): void {
  const root = document.documentElement;
  root.dir = getLanguageDirection(code);
  root.lang = code;
}
