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
