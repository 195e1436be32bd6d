// The chat panel's calls on its own window: bounds for saving, and the drag
// that moves it. Both are module commands the back end admits per window.
import { invoke } from "../bridge/core";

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

export function startDragging(): Promise<void> {
  return invoke<void>("plugin:window|start_dragging");
}

// Moves and resizes of the panel. The page sees resizes itself; a move is
// not visible to the page until the window layer reports it as an event, and
// that report is not wired yet.
export function onMovedOrResized(handler: () => void): () => void {
  window.addEventListener("resize", handler);
  return () => window.removeEventListener("resize", handler);
}
