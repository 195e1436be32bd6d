import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { SettingsGroup } from "../ui/SettingsGroup";
import { SettingContainer } from "../ui/SettingContainer";
import { ToggleSwitch } from "../ui/ToggleSwitch";
import { Textarea } from "../ui/Textarea";
import { commands, type CommandResult } from "../../generated/commands";
import { useSettings } from "../../stores/settingsStore";
import { useModelStore } from "../../stores/modelStore";
import { useRemoteServiceConfigured } from "../../stores/remoteServiceStore";
import { LanguageSelector } from "./LanguageSelector";
import { ServerCleanup, TranslateToEnglish } from "./SimpleSettings";

export function SttBackendSettings() {
  const { t } = useTranslation();
  const { settings, refreshSettings } = useSettings();
  const models = useModelStore((s) => s.models);
  const currentModel = useModelStore((s) => s.currentModel);
  const [switching, setSwitching] = useState(false);
  const [savingPrompt, setSavingPrompt] = useState(false);
  const storedPrompt = (settings?.stt_ws_post_process_prompt as string | undefined) ?? "";
  const [prompt, setPrompt] = useState(storedPrompt);
  useEffect(() => setPrompt(storedPrompt), [storedPrompt, settings]);

  // A build without a remote service recognises on the device whatever is stored.
  const offered = useRemoteServiceConfigured();
  const remote = offered && settings?.stt_backend === "remote_ws";
  const model = models.find((m) => m.id === currentModel);
  const showLanguage = remote || model?.engine_type === "Whisper" || model?.engine_type === "SenseVoice";
  const showTranslate = remote || model?.supports_translation === true;

  // Both direct commands re-read the settings afterwards; the control stays
  // busy until both have answered.
  const run = async (name: string, call: () => Promise<CommandResult<null>>, busy: (b: boolean) => void) => {
    busy(true);
    try {
      const r = await call();
      if (r.status === "error") throw r.error;
      await refreshSettings();
    } catch (e) {
      console.error(`Failed to save ${name}:`, e);
      toast.error(t("settings.stt.saveError"));
    } finally {
      busy(false);
    }
  };

  // Without a service there is no choice to describe, and nothing to show
  // until a model with language options is selected.
  if (!offered && !showLanguage && !showTranslate) return null;
  return (
    <SettingsGroup title={t("settings.stt.title")} description={offered ? t("settings.stt.description") : undefined}>
      {offered && (
        <ToggleSwitch
          checked={remote}
          onChange={(on: boolean) =>
            void run("change_stt_backend_setting", () => commands.changeSttBackendSetting(on ? "remote_ws" : "local"), setSwitching)
          }
          isUpdating={switching}
          disabled={switching}
          label={t("settings.stt.useServer.label")}
          description={t("settings.stt.useServer.description")}
          descriptionMode="tooltip"
          grouped
        />
      )}
      {showLanguage && <LanguageSelector supportedLanguages={model?.supported_languages ?? null} grouped />}
      {showTranslate && <TranslateToEnglish grouped />}
      {remote && <ServerCleanup grouped />}
      {remote && (
        <SettingContainer
          title={t("settings.stt.cleanup.title")}
          description={t("settings.stt.cleanup.description")}
          descriptionMode="tooltip"
          grouped
          layout="stacked"
        >
          <Textarea
            className="w-full"
            data-testid="stt-cleanup-prompt"
            placeholder={t("settings.stt.cleanup.placeholder")}
            value={prompt}
            disabled={savingPrompt}
            onChange={(e: React.ChangeEvent<HTMLTextAreaElement>) => setPrompt(e.target.value)}
            onBlur={() =>
              void run(
                "change_stt_ws_post_process_prompt_setting",
                () => commands.changeSttWsPostProcessPromptSetting(prompt),
                setSavingPrompt,
              )
            }
          />
        </SettingContainer>
      )}
    </SettingsGroup>
  );
}
