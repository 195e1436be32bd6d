import { describe, expect, it } from "vitest";
import { matchingLanguages, offeredLanguages } from "./languageChoice";

const ALL = [
  { value: "auto", label: "Auto Detect" },
  { value: "en", label: "English" },
  { value: "de", label: "German" },
  { value: "yue", label: "Cantonese" },
];

describe("speech language choice", () => {
  it.each([
    [undefined, ["auto", "en", "de", "yue"]],
    [[], ["auto", "en", "de", "yue"]],
    [["yue", "en"], ["auto", "en", "yue"]],
    [["xx"], ["auto"]],
  ])("supported %j offers %j in list order", (supported, values) => {
    expect(offeredLanguages(ALL, supported).map((l) => l.value)).toEqual(values);
  });

  it.each([
    ["", 4],
    ["GER", 1],
    ["an", 2],
    ["zz", 0],
  ])("search %j shows %i entries", (search, n) => expect(matchingLanguages(ALL, search)).toHaveLength(n));
});
