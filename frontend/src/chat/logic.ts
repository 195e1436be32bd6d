// Pure parts of the chat panel, kept apart from the component for tests.
import type { CommandResult } from "../bridge/result";

export const CAPTURE_SAMPLE_RATE = 16000;
export const PROCESSING_BLOCK = 4096;
export const FIRST_POLL_MS = 1200;
export const MAX_POLL_MS = 5000;
export const BOUNDS_SAVE_DELAY_MS = 250;

export interface ChatMessage {
  id: string;
  role: "user" | "assistant";
  content: string;
}

export function messageId(now = Date.now(), random = Math.random()): string {
  return `${now}-${random}`;
}

// The wait before the next selection poll: back to the start after a change,
// backing off while nothing changes, the longest wait after a failure.
export function nextPollInterval(current: number, outcome: "changed" | "unchanged" | "failed"): number {
  if (outcome === "changed") return FIRST_POLL_MS;
  if (outcome === "failed") return MAX_POLL_MS;
  return Math.min(MAX_POLL_MS, Math.round(current * 1.6));
}

// Every fallible chat call turns a back-end error into a failure that spells
// itself "Error: <text>".
export async function unwrap<T>(call: Promise<CommandResult<T>>): Promise<T> {
  const r = await call;
  if (r.status === "error") throw new Error(r.error);
  return r.data;
}

// How a failure is shown in the error box: its kind, a colon and its message.
export function describeFailure(e: unknown): string {
  if (e instanceof Error) return `${e.name}: ${e.message}`;
  return String(e);
}

// Enter sends unless an input method is composing (key code 229 is the
// composition key of engines that set no flag).
export function isSendKey(e: { key: string; shiftKey: boolean; isComposing?: boolean; keyCode?: number }, composing: boolean): boolean {
  if (e.key !== "Enter" || e.shiftKey) return false;
  return !(composing || e.isComposing || e.keyCode === 229);
}

// Bounds in logical points, from the window's physical position and size.
export function logicalBounds(
  position: { x: number; y: number },
  size: { width: number; height: number },
  scale: number,
): { x: number; y: number; width: number; height: number } {
  const s = scale > 0 ? scale : 1;
  return { x: position.x / s, y: position.y / s, width: size.width / s, height: size.height / s };
}

// Answers come from a remote service and may be of any size and shape. The
// Markdown renderer's time and memory grow much faster than the text for long
// answers, deep nesting, long runs of emphasis marks and tables (every row is
// given as many cells as the header has columns, so a few kilobytes of pipes
// make a million cells), and the panel shares its web process with every
// other window: such an answer is shown as plain text, and only its beginning.
export const MARKDOWN_MAX_LENGTH = 20_000;
export const MARKDOWN_MAX_NESTING = 16;
// Within one paragraph, and in the whole answer.
export const MARKDOWN_MAX_EMPHASIS_MARKS = 200;
export const MARKDOWN_MAX_EMPHASIS_MARKS_IN_ALL = 2_000;
// Header and body cells of all tables together.
export const MARKDOWN_MAX_TABLE_CELLS = 2_000;
export const ANSWER_MAX_SHOWN = 100_000;

export interface BoundAnswer {
  markdown: boolean;
  text: string;
  shortened: boolean;
}

// How deeply the line's start nests containers: quote marks, list markers
// and the indentation before the first of them (two spaces a level).
function lineNesting(line: string): number {
  let depth = 0;
  let spaces = 0;
  for (let i = 0; i < line.length; i++) {
    const c = line[i];
    if (c === " " || c === "\t") {
      if (depth === 0) spaces += c === " " ? 1 : 4;
    }
    else if (c === ">" || ((c === "-" || c === "*" || c === "+") && (line[i + 1] === " " || i + 1 === line.length))) depth++;
    else if (c >= "0" && c <= "9") {
      let j = i;
      while (j < line.length && line[j] >= "0" && line[j] <= "9") j++;
      if (line[j] !== "." && line[j] !== ")") break;
      depth++;
      i = j;
    } else break;
  }
  return depth + Math.floor(spaces / 2);
}

const CONTAINER_MARK = /^[ \t]*(?:>|[-*+](?=[ \t]|$)|\d+[.)](?=[ \t]|$))/;

// How many columns a table whose delimiter row this line could be would
// have, or 0 when it is none: only pipes, colons, hyphens and blanks, a
// hyphen among them, after any number of the container marks it may sit in
// (quote marks, list markers). Counted generously, so that no table is
// missed: the most columns any reading of the marks gives.
function delimiterColumns(line: string): number {
  let best = 0;
  let rest = line;
  for (;;) {
    const row = rest.trim();
    if (/^[|:\- \t]+$/.test(row) && row.includes("-")) {
      const inner = row.replace(/^\|/, "").replace(/\|$/, "");
      best = Math.max(best, inner.split("|").length);
    }
    const next = rest.replace(CONTAINER_MARK, "");
    if (next === rest) return best;
    rest = next;
  }
}

// An upper bound of the cells the renderer makes for the answer's tables: a
// table is a header line, its delimiter row and the lines after it up to a
// blank one (quote marks aside), and every row has as many cells as the
// delimiter row.
export function tableCells(lines: string[]): number {
  const nextBlank = new Array<number>(lines.length + 1);
  nextBlank[lines.length] = lines.length;
  for (let j = lines.length - 1; j >= 0; j--)
    nextBlank[j] = lines[j].replace(/^[ \t>]*/, "") === "" ? j : nextBlank[j + 1];
  let cells = 0;
  for (let i = 1; i < lines.length; i++) {
    const columns = delimiterColumns(lines[i]);
    if (columns === 0) continue;
    // The header and the body rows.
    cells += columns * (1 + nextBlank[i + 1] - (i + 1));
  }
  return cells;
}

export function boundAnswer(content: string): BoundAnswer {
  const shortened = content.length > ANSWER_MAX_SHOWN;
  const shown = shortened ? content.slice(0, ANSWER_MAX_SHOWN) : content;
  if (content.length > MARKDOWN_MAX_LENGTH) return { markdown: false, text: shown, shortened };
  const lines = content.split("\n");
  if (tableCells(lines) > MARKDOWN_MAX_TABLE_CELLS) return { markdown: false, text: shown, shortened };
  let marks = 0;
  let all = 0;
  for (const line of lines) {
    if (lineNesting(line) > MARKDOWN_MAX_NESTING) return { markdown: false, text: shown, shortened };
    // Emphasis is matched within a paragraph: a blank line starts the count anew.
    if (line.trim() === "") marks = 0;
    for (const c of line) {
      if (c !== "*" && c !== "_") continue;
      marks++;
      all++;
    }
    if (marks > MARKDOWN_MAX_EMPHASIS_MARKS || all > MARKDOWN_MAX_EMPHASIS_MARKS_IN_ALL)
      return { markdown: false, text: shown, shortened };
  }
  return { markdown: true, text: content, shortened: false };
}
