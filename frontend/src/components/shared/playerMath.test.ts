import { describe, expect, it } from "vitest";
import { fillPercent, formatHistoryDate, formatPlayerTime } from "./playerMath";

describe("media player numbers", () => {
  it.each([
    [0, "0:00"],
    [5.9, "0:05"],
    [65, "1:05"],
    [3725, "62:05"],
    [Number.NaN, "0:00"],
    [Number.POSITIVE_INFINITY, "0:00"],
  ])("labels %d seconds as %s", (s, label) => {
    expect(formatPlayerTime(s)).toBe(label);
  });

  it.each([
    [0, 0, 0],
    [5, -1, 0],
    [5, 10, 50],
    [9.95, 10, 100],
    [9.85, 10, 98.5],
    [12, 10, 100],
    [-3, 10, 0],
  ])("fills the bar at time %d of %d to %d %%", (time, duration, pct) => {
    expect(fillPercent(time, duration)).toBeCloseTo(pct, 9);
  });
});

describe("history dates", () => {
  it("formats Unix seconds for the language with year, long month, day, hour and minute", () => {
    const text = formatHistoryDate("1700000000", "en-US");
    expect(text).toBe(
      new Intl.DateTimeFormat("en-US", { year: "numeric", month: "long", day: "numeric", hour: "2-digit", minute: "2-digit" }).format(
        new Date(1700000000 * 1000),
      ),
    );
    expect(text).toMatch(/November 1[45], 2023/);
    expect(formatHistoryDate("1700000000", "de")).toMatch(/November 2023/);
  });

  it.each(["not a date", "12.5", "", "99999999999999999"])("shows %j unchanged", (text) => {
    expect(formatHistoryDate(text, "en")).toBe(text);
  });
});
