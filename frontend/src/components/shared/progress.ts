export const clampPercentage = (p: number) => (Number.isFinite(p) ? Math.min(100, Math.max(0, p)) : 0);
