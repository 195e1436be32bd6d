import { describe, expect, it } from "vitest";
import { placeTooltip } from "./tooltipPlacement";

const viewport = { width: 800, height: 600 };
const at = (left: number, top: number, width = 16, height = 16) => ({ left, top, width, bottom: top + height });

describe("tooltip placement", () => {
  it.each([
    // target, requested side, box height, expected side, expected top
    ["mid-window above", at(392, 300), "top", 60, "top", 300 - 8 - 60],
    ["top of the window flips below", at(392, 40), "top", 60, "bottom", 56 + 8],
    ["bottom requested", at(392, 300), "bottom", 60, "bottom", 316 + 8],
    ["bottom of the window flips above", at(392, 560), "bottom", 60, "top", 560 - 8 - 60],
  ] as const)("%s", (_what, target, side, height, expectedSide, expectedTop) => {
    const p = placeTooltip(target, height, side, viewport);
    expect(p.side).toBe(expectedSide);
    expect(p.top).toBe(expectedTop);
    expect(p.left).toBe(300);
    expect(p.arrowLeft).toBe(100);
  });

  it("keeps 12 px inside the right edge and moves the arrow towards the target", () => {
    const p = placeTooltip(at(776, 300), 60, "top", viewport);
    expect(p.left).toBe(800 - 212);
    expect(p.arrowLeft).toBe(188); // target centre 784 - 588 = 196, clamped
  });

  it("keeps 12 px inside the left edge", () => {
    const p = placeTooltip(at(20, 300), 60, "top", viewport);
    expect(p.left).toBe(12);
    expect(p.arrowLeft).toBe(16);
  });
});
