// Input rules of the user's filler-word list. Unlike custom words a filler may
// be a phrase ("you know"); the back end matches it without regard to case.

export const MAX_FILLER_LENGTH = 50;

export type AddFillerOutcome = { kind: "add"; words: string[] } | { kind: "duplicate"; word: string } | { kind: "ignored" };

// The entry a typed text becomes: trimmed, runs of blanks made one space; null
// when nothing (or too much) is left.
export function sanitizeFillerWord(text: string): string | null {
  const word = text.trim().replace(/\s+/g, " ");
  if (word === "" || [...word].length > MAX_FILLER_LENGTH) return null;
  return word;
}

// `words` null means the built-in lists are in use; the first word typed
// starts the user's own list.
export function addFillerWord(words: readonly string[] | null, text: string): AddFillerOutcome {
  const word = sanitizeFillerWord(text);
  if (word === null) return { kind: "ignored" };
  const list = words ?? [];
  const lower = word.toLowerCase();
  const same = list.find((w) => w.toLowerCase() === lower);
  if (same !== undefined) return { kind: "duplicate", word: same };
  return { kind: "add", words: [...list, word] };
}

export function removeFillerWord(words: readonly string[], word: string): string[] {
  return words.filter((w) => w !== word);
}
