import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { Check, Keyboard, Loader2, Mic } from "lucide-react";
import { type as osType } from "../../bridge/os";
import { permissions } from "../../bridge/plugins";
import { commands } from "../../generated/commands";
import { useSettingsStore } from "../../stores/settingsStore";
import { initializeInputAndShortcuts } from "../../lib/initialize";
import { Button } from "../ui/Button";
import { VellacorTextLogo } from "../icons/VellacorTextLogo";

type Kind = "macos" | "windows" | "other";
type Grant = "checking" | "needed" | "waiting" | "granted";
const POLL_MS = 1000;
const MAX_FAILED_POLLS = 3;

function platformKind(): Kind {
  const t = osType();
  return t === "macos" ? "macos" : t === "windows" ? "windows" : "other";
}

export interface AccessibilityOnboardingProps {
  onComplete: () => void;
}

export function AccessibilityOnboarding({ onComplete }: AccessibilityOnboardingProps) {
  const { t } = useTranslation();
  const [kind, setKind] = useState<Kind | null>(null);
  const [accessibility, setAccessibility] = useState<Grant>("checking");
  const [microphone, setMicrophone] = useState<Grant>("checking");
  const poll = useRef<ReturnType<typeof setInterval> | null>(null);
  const completion = useRef<ReturnType<typeof setTimeout> | null>(null);
  const failures = useRef(0);
  const completing = useRef(false);
  const onCompleteRef = useRef(onComplete);
  onCompleteRef.current = onComplete;

  const stopPolling = () => {
    if (poll.current) clearInterval(poll.current);
    poll.current = null;
  };

  const complete = useCallback(async () => {
    if (completing.current) return;
    completing.current = true;
    stopPolling();
    const s = useSettingsStore.getState();
    await Promise.all([s.refreshAudioDevices(), s.refreshOutputDevices()]);
    completion.current = setTimeout(() => onCompleteRef.current(), 300);
  }, []);

  const checkMac = useCallback(async () => {
    const [acc, mic] = await Promise.all([permissions.checkAccessibility(), permissions.checkMicrophone()]);
    return { acc, mic };
  }, []);

  useEffect(() => {
    const k = platformKind();
    setKind(k);
    if (k === "other") {
      setAccessibility("granted");
      setMicrophone("granted");
      void complete();
    } else if (k === "macos") {
      checkMac()
        .then(async ({ acc, mic }) => {
          if (acc) await initializeInputAndShortcuts("Failed to initialize after permission grant:");
          setAccessibility(acc ? "granted" : "needed");
          setMicrophone(mic ? "granted" : "needed");
          if (acc && mic) void complete();
        })
        .catch((e) => {
          console.error("Failed to check macOS permissions:", e);
          toast.error(t("onboarding.permissions.errors.checkFailed", "Failed to check permissions. Please try again."));
          setAccessibility("needed");
          setMicrophone("needed");
        });
    } else {
      setAccessibility("granted");
      commands
        .getWindowsMicrophonePermissionStatus()
        .then((status) => {
          const denied = status.supported === true && status.overall_access === "denied";
          setMicrophone(denied ? "needed" : "granted");
          if (!denied) void complete();
        })
        .catch((e) => {
          console.error("Failed to check Windows microphone permissions:", e);
          setMicrophone("granted");
          void complete();
        });
    }
    return () => {
      stopPolling();
      if (completion.current) clearTimeout(completion.current);
    };
    // Once per showing of the screen.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const startPolling = () => {
    if (poll.current || !kind) return;
    failures.current = 0;
    poll.current = setInterval(async () => {
      try {
        if (kind === "windows") {
          const status = await commands.getWindowsMicrophonePermissionStatus();
          failures.current = 0;
          if (!(status.supported === true && status.overall_access === "denied")) {
            setMicrophone("granted");
            void complete();
          }
          return;
        }
        const { acc, mic } = await checkMac();
        failures.current = 0;
        if (acc)
          setAccessibility((was) => {
            if (was !== "granted") void initializeInputAndShortcuts("Failed to initialize after permission grant:");
            return "granted";
          });
        if (mic) setMicrophone("granted");
        if (acc && mic) void complete();
      } catch (e) {
        console.error("Error checking permissions:", e);
        failures.current += 1;
        if (failures.current >= MAX_FAILED_POLLS) {
          stopPolling();
          toast.error(t("onboarding.permissions.errors.checkFailed", "Failed to check permissions. Please try again."));
        }
      }
    }, POLL_MS);
  };

  const requestFailed = (what: string) => (e: unknown) => {
    console.error(`Failed to request ${what} permission:`, e);
    toast.error(t("onboarding.permissions.errors.requestFailed", "Failed to request permission. Please try again."));
  };
  const grantAccessibility = async () => {
    try {
      await permissions.requestAccessibility();
      setAccessibility("waiting");
      startPolling();
    } catch (e) {
      requestFailed("accessibility")(e);
    }
  };
  const grantMicrophone = async () => {
    try {
      if (kind === "windows") {
        const r = await commands.openMicrophonePrivacySettings();
        if (r.status === "error") throw r.error;
      } else await permissions.requestMicrophone();
      setMicrophone("waiting");
      startPolling();
    } catch (e) {
      requestFailed("microphone")(e);
    }
  };

  const checking =
    kind === null || (kind === "macos" && accessibility === "checking" && microphone === "checking") ||
    (kind === "windows" && microphone === "checking");
  if (checking)
    return (
      <div className="flex h-screen items-center justify-center" data-testid="permissions-checking">
        <Loader2 size={32} className="animate-spin text-primary" />
      </div>
    );
  const allGranted = kind === "other" || (kind === "windows" ? microphone === "granted" : accessibility === "granted" && microphone === "granted");
  if (allGranted)
    return (
      <div className="flex h-screen flex-col items-center justify-center gap-3" data-testid="permissions-all-set">
        <div className="rounded-full bg-green-500/20 p-4 text-green-600">
          <Check size={32} />
        </div>
        <p className="text-lg font-semibold">{t("onboarding.permissions.allSet", "All set!")}</p>
      </div>
    );

  const card = (icon: React.ReactNode, title: string, line: string, grant: Grant, onGrant: () => void, button: string, id: string) => (
    <div key={id} data-permission={id} data-state={grant} className="flex items-center gap-4 rounded-lg border border-base-300 p-4">
      <div className="rounded-full bg-primary/10 p-3 text-primary">{icon}</div>
      <div className="min-w-0 flex-1">
        <h3 className="font-medium">{title}</h3>
        <p className="text-sm text-base-content/60">{line}</p>
      </div>
      {grant === "granted" ? (
        <span className="flex items-center gap-1 text-sm text-green-600">
          <Check size={16} />
          {t("onboarding.permissions.granted", "Granted")}
        </span>
      ) : grant === "waiting" ? (
        <span className="flex items-center gap-1 text-sm text-base-content/60">
          <Loader2 size={14} className="animate-spin" />
          {t("onboarding.permissions.waiting", "Waiting...")}
        </span>
      ) : (
        <Button onClick={onGrant}>{button}</Button>
      )}
    </div>
  );

  return (
    <div className="flex h-screen flex-col items-center justify-center gap-4 p-6">
      <VellacorTextLogo width={200} />
      <h1 className="text-xl font-semibold">{t("onboarding.permissions.title", "Permissions Required")}</h1>
      <p className="text-sm text-base-content/70">
        {t("onboarding.permissions.description", "Vellacor needs a couple of permissions to work properly.")}
      </p>
      <div className="flex w-full max-w-md flex-col gap-3">
        {card(
          <Mic size={20} />,
          t("onboarding.permissions.microphone.title", "Microphone Access"),
          t("onboarding.permissions.microphone.description", "Required to hear your voice for transcription."),
          microphone,
          grantMicrophone,
          kind === "windows"
            ? t("onboarding.permissions.openSystemSettings", "Open System Settings")
            : t("onboarding.permissions.grant", "Grant Permission"),
          "microphone",
        )}
        {kind === "macos" &&
          card(
            <Keyboard size={20} />,
            t("onboarding.permissions.accessibility.title", "Accessibility Access"),
            t("onboarding.permissions.accessibility.description", "Required to type transcribed text into your applications."),
            accessibility,
            grantAccessibility,
            t("onboarding.permissions.grant", "Grant Permission"),
            "accessibility",
          )}
      </div>
    </div>
  );
}
export default AccessibilityOnboarding;
