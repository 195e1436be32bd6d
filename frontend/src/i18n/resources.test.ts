// Every interface language must offer the same texts as English with the same
// placeholders, and a counted text must have a form for every plural category
// the language distinguishes. A language whose resource is not in the tree yet
// is skipped; a present one is checked in full.
import { describe, expect, it } from "vitest";
import { INTERFACE_LANGUAGES } from "./languages";

type Texts = { [key: string]: string | Texts };

// Every resource in the tree, by its folder name.
const present: Record<string, Texts> = Object.fromEntries(
  Object.entries(import.meta.glob<Texts>("./locales/*/translation.json", { eager: true, import: "default" })).map(
    ([path, texts]) => [path.split("/")[2], texts],
  ),
);
const PLURAL_SUFFIX = /_(zero|one|two|few|many|other)$/;

function load(code: string): Texts | null {
  return present[code] ?? null;
}

function flatten(texts: Texts, prefix = "", out = new Map<string, unknown>()): Map<string, unknown> {
  for (const [key, value] of Object.entries(texts)) {
    const path = prefix ? `${prefix}.${key}` : key;
    if (value !== null && typeof value === "object") flatten(value, path, out);
    else out.set(path, value);
  }
  return out;
}

const baseKey = (key: string) => key.replace(PLURAL_SUFFIX, "");
const placeholders = (text: string) => [...text.matchAll(/\{\{\s*([^}\s]+)\s*\}\}/g)].map((m) => m[1]).sort();

// Base key -> the placeholders of all its forms together.
function byBaseKey(flat: Map<string, unknown>): Map<string, string[]> {
  const out = new Map<string, Set<string>>();
  for (const [key, value] of flat) {
    const set = out.get(baseKey(key)) ?? new Set<string>();
    for (const p of placeholders(String(value))) set.add(p);
    out.set(baseKey(key), set);
  }
  return new Map([...out].map(([k, v]) => [k, [...v].sort()]));
}

const english = flatten(load("en")!);
const englishBase = byBaseKey(english);
const countedKeys = [...new Set([...english.keys()].filter((k) => PLURAL_SUFFIX.test(k)).map(baseKey))];

const others = INTERFACE_LANGUAGES.filter((l) => l.code !== "en").map((l) => ({
  ...l,
  texts: load(l.code),
}));

describe("interface texts", () => {
  it("English has the plural pair and no empty text", () => {
    expect(countedKeys).toContain("settings.history.segments");
    for (const [key, value] of english) expect(typeof value === "string" && value.trim() !== "", key).toBe(true);
  });

  it("has no resource folder outside the language table", () => {
    const known = new Set(INTERFACE_LANGUAGES.map((l) => l.code));
    expect(Object.keys(present).filter((d) => !known.has(d))).toEqual([]);
  });

  describe.each(others)("$code ($name)", ({ code, texts }) => {
    it.skipIf(texts === null)("has exactly the English keys, each a non-empty text", () => {
      const flat = flatten(texts!);
      const base = byBaseKey(flat);
      expect([...base.keys()].filter((k) => !englishBase.has(k)), "keys English does not have").toEqual([]);
      expect([...englishBase.keys()].filter((k) => !base.has(k)), "keys missing").toEqual([]);
      const empty = [...flat].filter(([, v]) => typeof v !== "string" || v.trim() === "").map(([k]) => k);
      expect(empty, "empty or non-text values").toEqual([]);
    });

    it.skipIf(texts === null)("keeps every placeholder of English and adds none", () => {
      const base = byBaseKey(flatten(texts!));
      const differing = [...englishBase]
        .filter(([key, ph]) => base.has(key) && base.get(key)!.join(",") !== ph.join(","))
        .map(([key, ph]) => `${key}: English {${ph}} here {${base.get(key)}}`);
      expect(differing).toEqual([]);
    });

    it.skipIf(texts === null)("has a form for every plural category of the language", () => {
      const flat = flatten(texts!);
      const categories = new Intl.PluralRules(code).resolvedOptions().pluralCategories;
      const missing: string[] = [];
      for (const key of countedKeys) {
        for (const category of categories) {
          // The plain key serves as the "one" form, as it does in English.
          const served = flat.has(`${key}_${category}`) || (category === "one" && flat.has(key));
          if (!served) missing.push(`${key}_${category}`);
        }
      }
      expect(missing).toEqual([]);
    });
  });
});
