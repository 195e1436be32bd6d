// The chat panel's calls on its own window: bounds for saving, and the drag
// that moves it. Both are module commands the back end admits per window.
import { invoke } from "../bridge/core";
import { listen } from "../bridge/event";

export async function readPhysicalBounds(): Promise<{
  position: { x: number; y: number };
  size: { width: number; height: number };
  scale: number;
}> {
  const [position, size, scale] = await Promise.all([
    invoke<{ x: number; y: number }>("plugin:window|inner_position"),
    invoke<{ width: number; height: number }>("plugin:window|inner_size"),
    invoke<number>("plugin:window|scale_factor"),
  ]);
  return { position, size, scale };
}

// The bridge starts a drag straight from the mousedown; the module command
// is the way for a bridge without it.
export async function startDragging(): Promise<void> {
  const direct = (window.__VELLACOR__ as { startDragging?: () => void } | undefined)?.startDragging;
  if (direct) return direct();
  await invoke<void>("plugin:window|start_dragging");
}

// Moves and resizes of the panel, as the window layer reports them to its page.
export function onMovedOrResized(handler: () => void): () => void {
  let gone = false;
  const offs: (() => void)[] = [];
  for (const name of ["vellacor://window-moved", "vellacor://window-resized"]) {
    listen(name, () => handler()).then(
      (fn) => (gone ? fn() : offs.push(fn)),
      () => {},
    );
  }
  return () => {
    gone = true;
    offs.forEach((fn) => fn());
  };
}
