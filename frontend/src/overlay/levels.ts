// The overlay's level meter: the back end sends 16 band levels per event; the
// pill smooths them over time and draws the first nine as bars.
export const BAND_COUNT = 16;
export const BAR_COUNT = 9;

export function emptyLevels(): number[] {
  return new Array<number>(BAND_COUNT).fill(0);
}

// Missing values count as silence; values past the 16th are ignored.
export function smoothLevels(previous: readonly number[], payload: readonly unknown[] | null | undefined): number[] {
  const next = new Array<number>(BAND_COUNT);
  for (let i = 0; i < BAND_COUNT; ++i) {
    const raw = payload?.[i];
    const value = typeof raw === "number" && Number.isFinite(raw) ? raw : 0;
    next[i] = (previous[i] ?? 0) * 0.7 + value * 0.3;
  }
  return next;
}

export function barHeight(v: number): number {
  return Math.min(20, 4 + Math.pow(Math.max(0, v), 0.7) * 16);
}

export function barOpacity(v: number): number {
  return Math.min(1, Math.max(0.2, v * 1.7));
}

