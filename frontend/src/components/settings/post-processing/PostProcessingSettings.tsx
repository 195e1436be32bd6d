import { useTranslation } from "react-i18next";
import { SettingsGroup } from "../../ui/SettingsGroup";
import { ShortcutInput } from "../ShortcutInput";
import { PostProcessingSettingsApi } from "./PostProcessingSettingsApi";
import { PostProcessingSettingsPrompts } from "./PostProcessingSettingsPrompts";

export function PostProcessingSettings() {
  const { t } = useTranslation();
  return (
    <div className="mx-auto flex w-full max-w-3xl flex-col gap-6" data-testid="post-processing-settings">
      <SettingsGroup title={t("settings.postProcessing.hotkey.title")}>
        <ShortcutInput shortcutId="transcribe_with_post_process" grouped />
      </SettingsGroup>
      <SettingsGroup title={t("settings.postProcessing.api.title")}>
        <PostProcessingSettingsApi />
      </SettingsGroup>
      <SettingsGroup title={t("settings.postProcessing.prompts.title")}>
        <PostProcessingSettingsPrompts />
      </SettingsGroup>
    </div>
  );
}
