import { bridge, invoke, type EventMessage, type EventTarget } from "./core";

export type { EventMessage, EventTarget };
export type UnlistenFn = () => void;
export type EventCallback<T> = (event: EventMessage<T>) => void;
export interface Options {
  // None: events for this window and for every window; a label or a window
  // target: events sent to that window and to every window.
  target?: string | EventTarget;
}

function toTarget(target: Options["target"]): EventTarget {
  if (target === undefined) return { kind: "Any" };
  if (typeof target === "string") return { kind: "Window", label: target };
  return target;
}

export function listen<T = unknown>(event: string, handler: EventCallback<T>, options?: Options): Promise<UnlistenFn> {
  return bridge().listen(event, handler as EventCallback<unknown>, toTarget(options?.target));
}

export async function once<T = unknown>(event: string, handler: EventCallback<T>, options?: Options): Promise<UnlistenFn> {
  let unlisten: UnlistenFn | undefined;
  let done = false;
  unlisten = await listen<T>(
    event,
    (e) => {
      if (done) return;
      done = true;
      unlisten?.();
      handler(e);
    },
    options,
  );
  return unlisten;
}

// To every page and the back end's own listeners.
export async function emit(event: string, payload?: unknown): Promise<void> {
  await invoke("plugin:event|emit", { event, payload: payload ?? null });
}

// To the page of one window.
export async function emitTo(target: string | EventTarget, event: string, payload?: unknown): Promise<void> {
  const t = toTarget(target);
  if (t.kind === "Any") return emit(event, payload);
  await invoke("plugin:event|emit_to", { target: t.label, event, payload: payload ?? null });
}
