import { describe, expect, it } from "vitest";
import { barHeight, barOpacity, emptyLevels, smoothLevels } from "./levels";

describe("overlay level meter", () => {
  it("smooths a steady full band towards 1 and leaves silent bands at 0", () => {
    let levels = emptyLevels();
    const seen: number[] = [];
    for (let i = 0; i < 3; ++i) {
      levels = smoothLevels(levels, [1, ...new Array(15).fill(0)]);
      seen.push(levels[0]);
    }
    expect(seen.map((v) => Number(v.toFixed(6)))).toEqual([0.3, 0.51, 0.657]);
    expect(levels.slice(1).every((v) => v === 0)).toBe(true);
  });

  it.each([
    ["short payload", [1, 1], [0.3, 0.3, 0]],
    ["long payload", new Array(20).fill(1), new Array(16).fill(0.3)],
    ["non-numbers", [null, "x", Number.NaN, 1], [0, 0, 0, 0.3]],
    ["no payload", null, new Array(16).fill(0)],
  ])("reads a %s as 16 bands", (_name, payload, expectedStart) => {
    const out = smoothLevels(emptyLevels(), payload as unknown[] | null);
    expect(out).toHaveLength(16);
    expectedStart.forEach((v, i) => expect(out[i]).toBeCloseTo(v, 9));
  });

  it.each([
    [0, 4, 0.2],
    [1, 20, 1],
    [0.3, 10.888, 0.51],
    [0.657, 15.92, 1],
    [2, 20, 1],
  ])("draws level %d as height %d and opacity %d", (v, h, o) => {
    expect(barHeight(v)).toBeCloseTo(h, 2);
    expect(barOpacity(v)).toBeCloseTo(o, 9);
  });
});
