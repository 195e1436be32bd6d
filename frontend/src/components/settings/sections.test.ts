import { describe, expect, it } from "vitest";
import { sectionFor, visibleSections } from "./sections";

const ids = (s: Parameters<typeof visibleSections>[0], account = true) => visibleSections(s, account).map((e) => e.id);

describe("settings sections", () => {
  it.each([
    [null, ["general", "account", "models", "history", "about"]],
    [{ bindings: {} }, ["general", "account", "models", "history", "about"]],
    [{ bindings: {}, post_process_enabled: true }, ["general", "account", "models", "postprocessing", "history", "about"]],
    [{ bindings: {}, debug_mode: true }, ["general", "account", "models", "history", "debug", "about"]],
    [{ bindings: {}, debug_mode: "true" }, ["general", "account", "models", "history", "about"]],
  ])("with %j the sidebar lists %j", (settings, expected) => {
    expect(ids(settings)).toEqual(expected);
  });

  it("offers the Account section only when the build has an account service", () => {
    expect(ids({ bindings: {} }, false)).toEqual(["general", "models", "history", "about"]);
    expect(ids({ bindings: {}, debug_mode: true }, false)).toEqual(["general", "models", "history", "debug", "about"]);
  });

  it("draws the General section for an unknown id", () => {
    expect(sectionFor("nope").id).toBe("general");
    expect(sectionFor("debug").component).toBe("DebugSettings");
  });
});
