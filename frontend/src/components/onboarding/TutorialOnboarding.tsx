import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { ChevronRight, Mic } from "lucide-react";
import { commands } from "../../generated/commands";
import { useSettingsStore } from "../../stores/settingsStore";
import { Button } from "../ui/Button";
import { VellacorTextLogo } from "../icons/VellacorTextLogo";
import { combinationOf, FN_FREE_PROPOSAL, tutorialShortcut, usesFnKey } from "./fnKey";
import { formatKeyCombination, osKind } from "../settings/shortcutKeys";
import { type as reportedOs } from "../../bridge/os";

export interface TutorialOnboardingProps {
  onNext: () => void;
  onSkip: () => void;
}

export function StepDots({ active }: { active: number }) {
  return (
    <div className="flex gap-1.5" aria-hidden>
      {[0, 1, 2].map((i) => (
        <span key={i} data-active={i === active} className={`h-2 w-2 rounded-full ${i === active ? "bg-primary" : "bg-base-300"}`} />
      ))}
    </div>
  );
}

// Where the keymap has no Fn key and the dictation shortcut needs one: propose
// an ordinary combination, or let the user press their own. Moving on without
// either takes the proposal, so nobody leaves onboarding with a shortcut that
// cannot fire.
function FnFreeShortcut({ choose, error }: { choose: (combination: string) => void; error: string | null }) {
  const { t } = useTranslation();
  const [recording, setRecording] = useState(false);
  // The proposal as the settings' shortcut fields show it, never as stored.
  const proposal = formatKeyCombination(FN_FREE_PROPOSAL, osKind(reportedOs()));

  useEffect(() => {
    if (!recording) return;
    const onKey = (e: KeyboardEvent) => {
      e.preventDefault();
      if (e.key === "Escape" && !e.ctrlKey && !e.altKey && !e.shiftKey && !e.metaKey) {
        setRecording(false);
        return;
      }
      const combination = combinationOf(e);
      if (!combination) return;
      setRecording(false);
      choose(combination);
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [recording, choose]);

  return (
    <div data-testid="fn-free-shortcut" className="flex w-full max-w-sm flex-col gap-2 rounded-lg border border-warning/50 bg-warning/10 p-3 text-sm">
      <p>
        {t("onboarding.noFnKey.description", "This keyboard has no Fn key. Dictation will use {{shortcut}} unless you record your own.", {
          shortcut: proposal,
        })}
      </p>
      <div className="flex gap-2">
        <Button size="sm" onClick={() => choose(FN_FREE_PROPOSAL)} data-testid="use-proposed-shortcut">
          {t("onboarding.noFnKey.use", "Use {{shortcut}}", { shortcut: proposal })}
        </Button>
        <Button size="sm" variant="secondary" onClick={() => setRecording(true)} data-testid="record-own-shortcut">
          {recording
            ? t("onboarding.noFnKey.pressKeys", "Press the keys...")
            : t("onboarding.noFnKey.record", "Record my own")}
        </Button>
      </div>
      {error && <p role="alert" className="text-red-600">{error}</p>}
    </div>
  );
}

export function TutorialOnboarding({ onNext, onSkip }: TutorialOnboardingProps) {
  const { t } = useTranslation();
  const binding = useSettingsStore((s) => s.settings?.bindings?.transcribe);
  const isLoading = useSettingsStore((s) => s.isLoading);
  const [hasFn, setHasFn] = useState<boolean | null>(null);

  useEffect(() => {
    if (isLoading) void useSettingsStore.getState().initialize();
  }, [isLoading]);

  useEffect(() => {
    commands
      .keymapHasFnKey()
      .then((r) => {
        if (r.status === "ok") setHasFn(r.data);
        else console.error("Failed to read the keyboard map:", r.error);
      })
      .catch((e) => console.error("Failed to read the keyboard map:", e));
  }, []);

  const updateBinding = useSettingsStore((s) => s.updateBinding);
  const [error, setError] = useState<string | null>(null);
  // As the settings' shortcut fields show it, not as it is stored.
  const shown = tutorialShortcut(binding, osKind(reportedOs()));
  const needsOther = hasFn === false && binding !== undefined && usesFnKey(binding.current_binding || binding.default_binding);

  const choose = useCallback(
    async (combination: string) => {
      setError(null);
      try {
        await updateBinding("transcribe", combination);
        return true;
      } catch (e) {
        setError(String(e));
        return false;
      }
    },
    [updateBinding],
  );
  // Next and Skip take the proposal when nothing that fires was chosen.
  const leaveWith = (go: () => void) => async () => {
    if (needsOther && !(await choose(FN_FREE_PROPOSAL))) return;
    go();
  };

  return (
    <div className="flex h-screen flex-col items-center justify-center gap-4 p-6 text-center">
      <VellacorTextLogo width={160} />
      <div className="rounded-full bg-primary/10 p-4 text-primary">
        <Mic size={28} />
      </div>
      <h1 className="text-xl font-semibold">{t("onboarding.tutorial.title", "Start recording with a shortcut")}</h1>
      <p className="max-w-sm text-sm text-base-content/70">
        {t(
          "onboarding.tutorial.description",
          "Press your shortcut to start recording, then press it again to stop and get the transcription.",
        )}
      </p>
      <kbd data-testid="tutorial-shortcut" className="rounded-md border border-base-300 bg-base-200 px-3 py-1 font-mono text-sm">
        {shown}
      </kbd>
      {needsOther && <FnFreeShortcut choose={choose} error={error} />}
      <StepDots active={0} />
      <div className="flex w-full max-w-xs gap-2">
        <Button variant="secondary" className="flex-1" onClick={leaveWith(onSkip)} data-testid="tutorial-skip">
          {t("onboarding.tutorial.skip", "Skip")}
        </Button>
        <Button className="flex-1" onClick={leaveWith(onNext)} data-testid="tutorial-next">
          {t("onboarding.tutorial.next", "Next")}
          <ChevronRight size={16} className="rtl:-scale-x-100" />
        </Button>
      </div>
    </div>
  );
}
export default TutorialOnboarding;
