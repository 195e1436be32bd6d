// Where a tooltip box goes beside its target, kept inside the window.
export const TOOLTIP_WIDTH = 200;
const EDGE = 12;
const GAP = 8;
const ARROW_MIN = 12;

export interface Rect {
  top: number;
  bottom: number;
  left: number;
  width: number;
}

export interface Placement {
  top: number;
  left: number;
  side: "top" | "bottom"; // the side of the target the box ends up on
  arrowLeft: number; // the arrow's centre, from the box's left edge
}

export function placeTooltip(
  target: Rect,
  boxHeight: number,
  requested: "top" | "bottom",
  viewport: { width: number; height: number },
): Placement {
  let side = requested;
  if (requested === "top" && target.top - boxHeight - GAP < EDGE) side = "bottom";
  if (requested === "bottom" && viewport.height - target.bottom - boxHeight - GAP < EDGE) side = "top";
  const top = side === "bottom" ? target.bottom + GAP : target.top - GAP - boxHeight;
  const centre = target.left + target.width / 2;
  let left = centre - TOOLTIP_WIDTH / 2;
  if (left < EDGE) left = EDGE;
  if (left + TOOLTIP_WIDTH > viewport.width - EDGE) left = viewport.width - TOOLTIP_WIDTH - EDGE;
  const arrowLeft = Math.min(TOOLTIP_WIDTH - ARROW_MIN, Math.max(ARROW_MIN, centre - left));
  return { top, left, side, arrowLeft };
}
