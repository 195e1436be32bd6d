// Input rules of the custom-word list.

export const MAX_CUSTOM_WORD_LENGTH = 50;

const length = (text: string) => [...text].length;

// The word a typed text becomes, or null when it cannot be taken: trimmed,
// markup and quote characters removed, one word of at most 50 characters.
export function sanitizeCustomWord(text: string): string | null {
  const word = text.trim().replace(/[<>"'&]/g, "");
  if (word === "" || /\s/.test(word) || length(word) > MAX_CUSTOM_WORD_LENGTH) return null;
  return word;
}

// The Add button is stricter than Enter: any blank in the untrimmed text
// disables it.
export function canAddCustomWord(text: string): boolean {
  const trimmed = text.trim();
  return trimmed !== "" && !/\s/.test(text) && length(trimmed) <= MAX_CUSTOM_WORD_LENGTH;
}

export type AddWordOutcome =
  | { kind: "add"; words: string[] }
  | { kind: "duplicate"; word: string }
  | { kind: "ignored" };

export function addCustomWord(words: readonly string[], text: string): AddWordOutcome {
  const word = sanitizeCustomWord(text);
  if (word === null) return { kind: "ignored" };
  if (words.includes(word)) return { kind: "duplicate", word };
  return { kind: "add", words: [...words, word] };
}

export function removeCustomWord(words: readonly string[], word: string): string[] {
  return words.filter((w) => w !== word);
}
