// Which onboarding screen is due after sign-in.
export type OnboardingState = null | "accessibility" | "tutorial" | "tutorial-overlay" | "done";

export const TUTORIAL_STORAGE_KEY = "vellacor_tutorial_v1";

// Sent by the settings page's About section to show the tutorial again.
export const SHOW_TUTORIAL_EVENT = "vellacor:show-tutorial";

export function tutorialSeen(storage: Pick<Storage, "getItem"> = localStorage): boolean {
  try {
    return storage.getItem(TUTORIAL_STORAGE_KEY) === "1";
  } catch {
    return false;
  }
}

export function markTutorialSeen(storage: Pick<Storage, "setItem"> = localStorage): void {
  try {
    storage.setItem(TUTORIAL_STORAGE_KEY, "1");
  } catch (e) {
    console.error("Failed to store the tutorial flag:", e);
  }
}

export interface OnboardingDeps {
  platform: () => string;
  checkAccessibility: () => Promise<boolean>;
  checkMicrophone: () => Promise<boolean>;
  windowsMicrophoneStatus: () => Promise<{ supported?: boolean; overall_access?: string }>;
  showMainWindow: () => Promise<unknown>;
  tutorialSeen: () => boolean;
}

export async function runOnboardingCheck(deps: OnboardingDeps): Promise<Exclude<OnboardingState, null | "tutorial-overlay">> {
  const needPermissions = async (): Promise<"accessibility"> => {
    try {
      await deps.showMainWindow();
    } catch (e) {
      console.error("Failed to show main window for permission onboarding:", e);
    }
    return "accessibility";
  };
  try {
    const platform = deps.platform();
    if (platform === "macos") {
      let granted: [boolean, boolean] | null = null;
      try {
        granted = (await Promise.all([deps.checkAccessibility(), deps.checkMicrophone()])) as [boolean, boolean];
      } catch (e) {
        console.error("Failed to check macOS permissions:", e);
      }
      if (granted && !(granted[0] && granted[1])) return await needPermissions();
    } else if (platform === "windows") {
      try {
        const status = await deps.windowsMicrophoneStatus();
        if (status.supported && status.overall_access === "denied") return await needPermissions();
      } catch (e) {
        console.error("Failed to check Windows microphone permissions:", e);
      }
    }
    return deps.tutorialSeen() ? "done" : "tutorial";
  } catch (e) {
    console.error("Failed to check onboarding status:", e);
    return "accessibility";
  }
}
