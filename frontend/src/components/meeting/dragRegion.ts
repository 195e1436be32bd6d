import type { MouseEvent } from "react";
import { currentWindow } from "../../bridge/plugins";

// A header marked as a drag region moves its window when pressed on its
// background (not on one of its controls).
export function startDragOnBackground(e: MouseEvent<HTMLElement>): void {
  if (e.button !== 0) return;
  if ((e.target as HTMLElement).closest("button, input, textarea, a, select")) return;
  void currentWindow.startDragging().catch(() => {});
}
