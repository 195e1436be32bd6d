// The footer's update checker: one automatic check when checks are enabled,
// manual checks from the label or the tray, and the download with progress,
// the verified install and the restart.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { listen } from "../../bridge/event";
import { process } from "../../bridge/plugins";
import { ProgressBar } from "../shared/ProgressBar";
import { useSettings } from "../../stores/settingsStore";
import { DownloadCounter, isClickable, updateLabel } from "./updateState";
import { updater, type Update } from "./updaterApi";

export interface UpdateCheckerProps {
  className?: string;
}

const UP_TO_DATE_MS = 3000;

export function UpdateChecker({ className = "" }: UpdateCheckerProps) {
  const { t } = useTranslation();
  const { settings, isLoading } = useSettings();
  const ready = !isLoading && settings !== null;
  const enabled = settings?.update_checks_enabled === true;

  const [checking, setChecking] = useState(false);
  const [update, setUpdate] = useState<Update | null>(null);
  const [installing, setInstalling] = useState(false);
  const [progress, setProgress] = useState(0);
  const [showUpToDate, setShowUpToDate] = useState(false);
  const checkingRef = useRef(false);
  const manualRef = useRef(false);
  const timerRef = useRef<ReturnType<typeof setTimeout> | null>(null);
  const enabledRef = useRef(enabled);
  enabledRef.current = enabled;

  const clearTimer = () => {
    if (timerRef.current) clearTimeout(timerRef.current);
    timerRef.current = null;
  };

  const check = useCallback(async () => {
    if (!enabledRef.current || checkingRef.current) return;
    checkingRef.current = true;
    setChecking(true);
    try {
      const found = await updater.check();
      if (found) {
        setUpdate(found);
        setShowUpToDate(false);
      } else {
        setUpdate(null);
        if (manualRef.current) {
          clearTimer();
          setShowUpToDate(true);
          timerRef.current = setTimeout(() => setShowUpToDate(false), UP_TO_DATE_MS);
        }
      }
    } catch (e) {
      console.error("Failed to check for updates:", e);
    } finally {
      checkingRef.current = false;
      manualRef.current = false;
      setChecking(false);
    }
  }, []);

  const manualCheck = useCallback(() => {
    if (!enabledRef.current) return;
    manualRef.current = true;
    void check();
  }, [check]);

  const install = useCallback(async () => {
    if (!enabledRef.current) return;
    setInstalling(true);
    setProgress(0);
    const counter = new DownloadCounter();
    try {
      const offered = await updater.check();
      if (!offered) {
        console.log("No update available during install attempt");
        return;
      }
      await updater.downloadAndInstall((e) => setProgress(counter.apply(e)));
      await process.relaunch();
    } catch (e) {
      console.error("Failed to install update:", e);
    } finally {
      setInstalling(false);
      setProgress(0);
    }
  }, []);

  useEffect(() => {
    if (!ready) return;
    if (!enabled) {
      clearTimer();
      setChecking(false);
      setUpdate(null);
      setShowUpToDate(false);
      return;
    }
    void check();
    let unlisten: (() => void) | undefined;
    let left = false;
    listen("check-for-updates", () => manualCheck())
      .then((u) => (left ? u() : (unlisten = u)))
      .catch((e) => console.error("Failed to follow update requests:", e));
    return () => {
      left = true;
      clearTimer();
      unlisten?.();
    };
  }, [ready, enabled, check, manualCheck]);

  const view = { enabled, checking, updateAvailable: update !== null, installing, progress, showUpToDate };
  const label = updateLabel(view);
  const text = t(label.key, label.params);
  // An update this copy cannot install itself: say how instead of offering a button.
  const manualOnly = update !== null && !update.installable && !installing && !checking && !showUpToDate;
  return (
    <span className={`flex items-center gap-2 ${className}`} data-testid="update-checker">
      {manualOnly ? (
        <span className="text-primary" title={t("footer.installManually", { version: update.version })} data-testid="update-label">
          {text}
        </span>
      ) : isClickable(view) ? (
        <button
          type="button"
          className={`cursor-pointer hover:underline ${update ? "text-primary" : ""}`}
          data-testid="update-label"
          onClick={() => (update ? void install() : manualCheck())}
        >
          {text}
        </button>
      ) : (
        <span data-testid="update-label" className="whitespace-pre">
          {text}
        </span>
      )}
      {installing && progress > 0 && progress < 100 && (
        <ProgressBar progress={[{ id: "update", percentage: progress }]} size="large" />
      )}
    </span>
  );
}

export default UpdateChecker;
