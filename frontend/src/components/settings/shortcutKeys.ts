// Key names and combination texts of the page's own shortcut recorder, and the
// recorder's bookkeeping of held and recorded keys.

export type OsKind = "macos" | "windows" | "linux" | "unknown";

export function osKind(reported: string | undefined | null): OsKind {
  switch ((reported ?? "").toLowerCase()) {
    case "macos":
    case "darwin":
      return "macos";
    case "windows":
      return "windows";
    case "linux":
      return "linux";
    default:
      return "unknown";
  }
}

// The parts of a keyboard event the naming reads.
export interface KeyEventLike {
  code?: string;
  key?: string;
  keyCode?: number;
}

const NAMED_CODES: Record<string, string> = {
  CapsLock: "caps lock",
  Tab: "tab",
  Enter: "enter",
  Space: "space",
  Backspace: "backspace",
  Delete: "delete",
  Escape: "esc",
  ArrowUp: "up",
  ArrowDown: "down",
  ArrowLeft: "left",
  ArrowRight: "right",
  Home: "home",
  End: "end",
  PageUp: "page up",
  PageDown: "page down",
  Insert: "insert",
  PrintScreen: "print screen",
  ScrollLock: "scroll lock",
  Pause: "pause",
  ContextMenu: "menu",
  NumpadMultiply: "numpad *",
  NumpadAdd: "numpad +",
  NumpadSubtract: "numpad -",
  NumpadDecimal: "numpad .",
  NumpadDivide: "numpad /",
  NumLock: "num lock",
  Semicolon: ";",
  Equal: "=",
  Comma: ",",
  Minus: "-",
  Period: ".",
  Slash: "/",
  Backquote: "`",
  BracketLeft: "[",
  Backslash: "\\",
  BracketRight: "]",
  Quote: "'",
};

// The desktop's shortcut service on Linux writes these keys without a blank;
// a name it cannot read would only be refused when the binding is stored.
const LINUX_NAMES: Record<string, string> = {
  "page up": "pageup",
  "page down": "pagedown",
  "print screen": "printscreen",
};

function fromCode(code: string, os: OsKind): string {
  if (/^F\d+$/.test(code)) return code.toLowerCase();
  if (/^Key[A-Z]$/.test(code)) return code.slice(3).toLowerCase();
  if (/^Digit\d$/.test(code)) return code.slice(5);
  if (/^Numpad\d$/.test(code)) return `numpad ${code.slice(6)}`;
  switch (code) {
    case "ShiftLeft":
    case "ShiftRight":
      return "shift";
    case "ControlLeft":
    case "ControlRight":
      return "ctrl";
    case "AltLeft":
    case "AltRight":
      return os === "macos" ? "option" : "alt";
    case "MetaLeft":
    case "MetaRight":
    case "OSLeft":
    case "OSRight":
      return os === "macos" ? "command" : "super";
  }
  const named = NAMED_CODES[code];
  if (named !== undefined) return os === "linux" ? (LINUX_NAMES[named] ?? named) : named;
  return code.toLowerCase();
}

function fromKey(key: string, os: OsKind): string {
  switch (key) {
    case "Control":
      return "ctrl";
    case "Alt":
      return os === "macos" ? "option" : "alt";
    case "Shift":
      return "shift";
    case "Meta":
    case "OS":
      return os === "macos" ? "command" : os === "windows" ? "win" : "super";
    case "CapsLock":
      return "caps lock";
    case "ArrowUp":
      return "up";
    case "ArrowDown":
      return "down";
    case "ArrowLeft":
      return "left";
    case "ArrowRight":
      return "right";
    case "Escape":
      return "esc";
    case " ":
      return "space";
  }
  return key.toLowerCase();
}

export function getKeyName(event: KeyEventLike, os: OsKind): string {
  if (event.code) return fromCode(event.code, os);
  if (event.key) return fromKey(event.key, os);
  return `unknown-${event.keyCode ?? 0}`;
}

export function normalizeKey(name: string): string {
  const words = name.split(" ");
  if (words.length === 2 && (words[0] === "left" || words[0] === "right")) return words[1];
  return name;
}

function capitalizeWords(text: string): string {
  return text
    .split(" ")
    .map((w) => (w ? w[0].toUpperCase() + w.slice(1) : w))
    .join(" ");
}

// The stored defaults carry the Mac's key names; elsewhere the same keys are
// labelled as their keyboards print them.
const ELSEWHERE: Record<string, string> = { option: "Alt", command: "Super", cmd: "Super" };

function formatPart(part: string, os: OsKind): string {
  if (part === "") return "";
  if (part.endsWith("_left")) return `Left ${formatPart(part.slice(0, -5), os)}`;
  if (part.endsWith("_right")) return `Right ${formatPart(part.slice(0, -6), os)}`;
  if (part === "fn") return "fn";
  if (os !== "macos" && ELSEWHERE[part]) return ELSEWHERE[part];
  if (/^f\d+$/.test(part) || [...part].length === 1) return part.toUpperCase();
  return capitalizeWords(part);
}

// "option+shift+space" shows as "Option + Shift + Space" on a Mac and as
// "Alt + Shift + Space" elsewhere.
export function formatKeyCombination(combination: string, os: OsKind = "macos"): string {
  if (!combination) return "";
  return combination
    .split("+")
    .map((p) => formatPart(p.trim(), os))
    .join(" + ");
}

const MODIFIERS = new Set(["ctrl", "control", "shift", "alt", "option", "meta", "command", "cmd", "super", "win", "windows"]);

export function isModifierName(name: string): boolean {
  return MODIFIERS.has(name.toLowerCase());
}

// Modifiers first, then the other keys, each group in order of first press.
export function buildCombination(recorded: readonly string[]): string {
  const mods = recorded.filter(isModifierName);
  const rest = recorded.filter((k) => !isModifierName(k));
  return [...mods, ...rest].join("+");
}

// What the recorder keeps between key events while one binding is recorded.
export class KeyRecording {
  held: string[] = [];
  recorded: string[] = [];

  press(name: string): void {
    if (!this.held.includes(name)) this.held.push(name);
    if (!this.recorded.includes(name)) this.recorded.push(name);
  }

  // The finished combination once the last held key is released, else null.
  release(name: string): string | null {
    this.held = this.held.filter((k) => k !== name);
    if (this.held.length === 0 && this.recorded.length > 0) return buildCombination(this.recorded);
    return null;
  }

  clear(): void {
    this.held = [];
    this.recorded = [];
  }
}
