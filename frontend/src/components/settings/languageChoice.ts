// The entries the speech-language picker offers and the ones a search shows.
export interface LanguageEntry {
  value: string;
  label: string;
}

export function offeredLanguages(all: readonly LanguageEntry[], supported: readonly string[] | null | undefined): LanguageEntry[] {
  if (!supported || supported.length === 0) return [...all];
  return all.filter((l) => l.value === "auto" || supported.includes(l.value));
}

export function matchingLanguages(entries: readonly LanguageEntry[], search: string): LanguageEntry[] {
  const needle = search.toLowerCase();
  return entries.filter((l) => l.label.toLowerCase().includes(needle));
}
