import { formatKeyCombination, type OsKind } from "../settings/shortcutKeys";

// Where the keyboard has no Fn key, a dictation shortcut made of "fn" never
// fires: onboarding then offers an ordinary combination instead.
export const FN_FREE_PROPOSAL = "ctrl+shift+space";

// What the tutorial's key cap shows: the dictation binding as the settings'
// shortcut fields show it; before the record arrives, or without such a
// binding, the usual combination in this desktop's own key names.
export function tutorialShortcut(binding: { current_binding: string; default_binding: string } | undefined, os: OsKind): string {
  if (binding) return formatKeyCombination(binding.current_binding || binding.default_binding, os);
  return os === "macos" ? "Cmd+Shift+Space" : formatKeyCombination("ctrl+shift+space", os);
}

export function usesFnKey(binding: string | undefined | null): boolean {
  if (!binding) return false;
  return binding
    .split("+")
    .map((p) => p.trim().toLowerCase())
    .some((p) => p === "fn" || p === "function");
}

const MODIFIERS: Record<string, string> = { Control: "ctrl", Shift: "shift", Alt: "alt", Meta: "super" };
const NAMED: Record<string, string> = {
  " ": "space", Spacebar: "space", Enter: "enter", Tab: "tab", Backspace: "backspace", Escape: "escape",
  Delete: "delete", Insert: "insert", Home: "home", End: "end", PageUp: "pageup", PageDown: "pagedown",
  ArrowUp: "up", ArrowDown: "down", ArrowLeft: "left", ArrowRight: "right",
};

export interface KeyPress {
  key: string;
  code: string;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  metaKey: boolean;
}

// A pressed combination in the stored form ("ctrl+shift+k"), or null while
// only modifiers are held or the key alone would be too easy to hit (no
// modifier and not a function key).
export function combinationOf(e: KeyPress): string | null {
  if (e.key in MODIFIERS) return null;
  let key = NAMED[e.key];
  if (!key) {
    if (/^F\d{1,2}$/.test(e.key)) key = e.key.toLowerCase();
    else if (/^Key[A-Z]$/.test(e.code)) key = e.code.slice(3).toLowerCase();
    else if (/^Digit\d$/.test(e.code)) key = e.code.slice(5);
    else if (e.key.length === 1) key = e.key.toLowerCase();
    else return null;
  }
  const mods = [e.ctrlKey && "ctrl", e.altKey && "alt", e.shiftKey && "shift", e.metaKey && "super"].filter(Boolean) as string[];
  if (mods.length === 0 && !/^f\d{1,2}$/.test(key)) return null;
  return [...mods, key].join("+");
}
