import { describe, expect, it, vi } from "vitest";
vi.mock("../../bridge/plugins", () => ({ app: { getVersion: async () => "9.9.9" } }));
const { readAppVersion } = await import("./appVersion");

describe("application version", () => {
  it("is the configuration's version", async () => {
    expect(await readAppVersion(async () => "0.1.1")).toBe("0.1.1");
  });
  it.each([
    ["a refused call", async () => Promise.reject("Command plugin:app|version not allowed by ACL")],
    ["an empty answer", async () => ""],
    ["a non-text answer", async () => null as unknown as string],
  ])("is unknown, never a made-up number, after %s", async (_what, call) => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    expect(await readAppVersion(call)).toBeNull();
    errors.mockRestore();
  });
});
