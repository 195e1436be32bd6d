import { describe, expect, it, vi } from "vitest";
import { runOnboardingCheck, tutorialSeen, type OnboardingDeps } from "./onboardingCheck";

const deps = (over: Partial<OnboardingDeps>): OnboardingDeps => ({
  platform: () => "linux",
  checkAccessibility: async () => true,
  checkMicrophone: async () => true,
  windowsMicrophoneStatus: async () => ({ supported: true, overall_access: "allowed" }),
  showMainWindow: async () => null,
  tutorialSeen: () => false,
  ...over,
});

describe("onboarding check", () => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  const fail = async () => {
    throw new Error("no answer");
  };
  it.each([
    ["linux, tutorial due", {}, "tutorial", false],
    ["linux, tutorial seen", { tutorialSeen: () => true }, "done", false],
    ["macOS, both granted", { platform: () => "macos", tutorialSeen: () => true }, "done", false],
    ["macOS, microphone missing", { platform: () => "macos", checkMicrophone: async () => false }, "accessibility", true],
    ["macOS, check fails", { platform: () => "macos", checkAccessibility: fail }, "tutorial", false],
    ["windows, denied", { platform: () => "windows", windowsMicrophoneStatus: async () => ({ supported: true, overall_access: "denied" }) }, "accessibility", true],
    ["windows, status fails", { platform: () => "windows", windowsMicrophoneStatus: fail }, "tutorial", false],
    ["platform unknown", { platform: () => { throw new Error("no bridge"); } }, "accessibility", false],
    ["showing the window fails", { platform: () => "macos", checkAccessibility: async () => false, showMainWindow: fail }, "accessibility", true],
  ] as [string, Partial<OnboardingDeps>, string, boolean][])("%s -> %s", async (_what, over, expected, shows) => {
    const showMainWindow = vi.fn(over.showMainWindow ?? (async () => null));
    expect(await runOnboardingCheck(deps({ ...over, showMainWindow }))).toBe(expected);
    expect(showMainWindow).toHaveBeenCalledTimes(shows ? 1 : 0);
  });

  it.each([
    ["1", true], ["true", false], ["0", false], [null, false],
  ])("a stored tutorial flag %j counts as seen: %s", (v, seen) => {
    expect(tutorialSeen({ getItem: () => v })).toBe(seen);
  });
});
