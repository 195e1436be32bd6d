// The page side of the application bridge. The back end injects
// `window.__VELLACOR__` into the top frame of its own pages before any page
// script runs; everything here goes through it.

export interface EventMessage<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type EventTarget = { kind: "Any" } | { kind: "Window"; label: string };

interface Bridge {
  readonly invoke: (cmd: string, args: unknown) => Promise<unknown>;
  readonly listen: (event: string, handler: (e: EventMessage) => void, target: EventTarget) => Promise<() => void>;
  // Tells the back end that the page has drawn its first screen.
  readonly ready?: () => void;
  readonly label: string;
  readonly osType: string;
  // Where this window's media files are served (a loopback address with a
  // path prefix of the window's own), or null when nothing serves them.
  readonly assetBase?: string | null;
}

declare global {
  interface Window {
    __VELLACOR__?: Bridge;
  }
}

export function bridge(): Bridge {
  const b = window.__VELLACOR__;
  if (!b) throw new Error("The application bridge is not available in this page");
  return b;
}

export type InvokeArgs = Record<string, unknown>;
export interface InvokeOptions {
  headers?: Record<string, string>;
}

// Resolves with the command's result; rejects with the back end's error text,
// or with an Error when the call failed inside the page.
export async function invoke<T = unknown>(cmd: string, args: InvokeArgs = {}, _options?: InvokeOptions): Promise<T> {
  return (await bridge().invoke(cmd, args)) as T;
}

// A file path as a URL that page elements (images, <audio>, <video>) load.
// The web view's media player reads only web addresses, so files come from
// the back end's loopback server, which streams them with byte ranges; the
// "asset" scheme serves the same files to everything else.
export function convertFileSrc(filePath: string, protocol = "asset"): string {
  const base = window.__VELLACOR__?.assetBase;
  if (protocol === "asset" && base) return `${base}/${encodeURIComponent(filePath)}`;
  return `${protocol}://localhost/${encodeURIComponent(filePath)}`;
}

// The label of the window that shows this page ("main", "recording_overlay", "chat_overlay").
export function currentLabel(): string {
  return bridge().label;
}
