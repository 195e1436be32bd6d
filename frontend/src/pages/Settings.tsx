import { useEffect, useState, type ComponentType } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { X } from "lucide-react";
import { listen } from "../bridge/event";
import { useSettingsStore } from "../stores/settingsStore";
import { useTheme } from "../theme/theme";
import { initializeInputAndShortcuts } from "../lib/initialize";
import { providedSetting as provided } from "../lib/settingsSlots";
import { Sidebar } from "../components/Sidebar";
import { Footer } from "../components/footer/Footer";
import { AccessibilityPermissions } from "../components/onboarding/AccessibilityPermissions";
import { AboutSettings } from "../components/settings/about/AboutSettings";
import { sectionFor } from "../components/settings/sections";
// The document's language and direction follow every change in i18n/index.ts;
// the `i18n` of useTranslation is a copy taken at render time, whose language
// a listener must not read.
import { getLanguageDirection } from "../i18n";

export interface SettingsProps {
  onClose?: () => void;
}

interface ModelStateEvent {
  event_type: string;
  model_id?: string | null;
  model_name?: string | null;
  error?: string | null;
}

function MissingSection({ id }: { id: string }) {
  return <div data-section-view={id} data-missing-section className="text-sm text-base-content/50" />;
}

export function Settings({ onClose }: SettingsProps) {
  const { t, i18n } = useTranslation();
  useTheme();
  const [active, setActive] = useState("general");

  // Once per opening: the shortcuts and the input simulator, the device lists.
  useEffect(() => {
    void initializeInputAndShortcuts("Failed to initialize:");
    const s = useSettingsStore.getState();
    void s.refreshAudioDevices();
    void s.refreshOutputDevices();
    if (s.isLoading) void s.initialize();
  }, []);

  // Ctrl/Cmd+Shift+D: the only way to the Debug section while it is hidden.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && e.shiftKey && e.key.toLowerCase() === "d") {
        e.preventDefault();
        const s = useSettingsStore.getState();
        void s.updateSetting("debug_mode", !(s.settings?.debug_mode === true));
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  useEffect(() => {
    const offs = [
      listen<string>("recording-error", ({ payload }) =>
        toast.error(t("errors.recordingFailed", "Failed to start recording: {{error}}", { error: payload })),
      ),
      listen<ModelStateEvent>("model-state-changed", ({ payload }) => {
        if (payload.event_type !== "loading_failed") return;
        const model = payload.model_name || t("errors.modelLoadFailedUnknown", "unknown model");
        toast.error(t("errors.modelLoadFailed", "Failed to load model: {{model}}", { model }), {
          description: payload.error ?? undefined,
        });
      }),
    ];
    return () => offs.forEach((p) => void p.then((off) => off()).catch(() => {}));
  }, [t]);

  const entry = sectionFor(active);
  const Section =
    entry.id === "about" ? AboutSettings : (provided<ComponentType>(entry.component) ?? (() => <MissingSection id={entry.id} />));

  return (
    <div className="flex h-screen flex-col select-none" dir={getLanguageDirection(i18n.language)} data-page="settings">
      <div className="flex min-h-0 flex-1">
        <Sidebar activeSection={active} onSectionChange={setActive} />
        <div className="flex min-w-0 flex-1 flex-col">
          {onClose && (
            <div className="flex justify-end px-2 py-1">
              <button type="button" aria-label={t("common.close", "Close")} data-testid="settings-close" onClick={onClose}
                className="rounded-md p-1 hover:bg-base-200">
                <X size={18} />
              </button>
            </div>
          )}
          <div className="flex-1 overflow-y-auto p-4" data-active-section={entry.id}>
            <AccessibilityPermissions />
            <Section />
          </div>
        </div>
      </div>
      <Footer />
    </div>
  );
}
export default Settings;
