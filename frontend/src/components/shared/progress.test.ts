import { describe, expect, it } from "vitest";
import { clampPercentage } from "./progress";
import { shownOption } from "../ui/Select";

describe("control values", () => {
  it.each([
    [130, 100], [-5, 0], [42.5, 42.5], [Number.NaN, 0],
  ])("a progress of %s%% is drawn at %s%%", (p, drawn) => {
    expect(clampPercentage(p)).toBe(drawn);
  });

  it("a select shows a value missing from its options as itself, and nothing for an empty value", () => {
    const options = [{ value: "a", label: "Alpha" }];
    expect(shownOption("a", options)).toEqual({ value: "a", label: "Alpha" });
    expect(shownOption("gpt-x", options)).toEqual({ value: "gpt-x", label: "gpt-x" });
    expect(shownOption("", options)).toBeNull();
    expect(shownOption(null, options)).toBeNull();
  });
});
