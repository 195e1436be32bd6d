import { commands } from "../generated/commands";

// Sets up the input simulator and the global shortcuts together; both are
// idempotent in the back end, so every caller may ask again.
export async function initializeInputAndShortcuts(failureText: string): Promise<void> {
  const results = await Promise.allSettled([commands.initializeInputSimulator(), commands.initializeShortcuts()]);
  for (const r of results) {
    if (r.status === "rejected") console.warn(failureText, r.reason);
    else if (r.value.status === "error") console.warn(failureText, r.value.error);
  }
}
