import { useTranslation } from "react-i18next";
import { SettingsGroup } from "../../ui/SettingsGroup";
import { useSettings } from "../../../stores/settingsStore";
import { LogLevelSelector } from "./LogLevelSelector";
import { UpdateChecksToggle } from "../SimpleSettings";
import { SoundPicker } from "../SoundPicker";
import { WordCorrectionThreshold } from "./WordCorrectionThreshold";
import { PasteDelay } from "./PasteDelay";
import { AlwaysOnMicrophone } from "../AlwaysOnMicrophone";
import { ClamshellMicrophoneSelector } from "../ClamshellMicrophoneSelector";
import { ShortcutInput } from "../ShortcutInput";
import { type as osType } from "../../../bridge/os";
import { useUpdateServiceConfigured } from "../../../stores/updateServiceStore";

export function DebugSettings() {
  const { t } = useTranslation();
  const { settings } = useSettings();
  const updates = useUpdateServiceConfigured();
  return (
    <div className="mx-auto flex w-full max-w-3xl flex-col gap-6" data-testid="debug-settings">
      <SettingsGroup title={t("settings.debug.title")}>
        <LogLevelSelector grouped />
        {updates && <UpdateChecksToggle grouped />}
        <SoundPicker label={t("settings.sound.soundTheme.label")} description={t("settings.sound.soundTheme.description")} />
        <WordCorrectionThreshold grouped />
        <PasteDelay grouped />
        <AlwaysOnMicrophone grouped />
        <ClamshellMicrophoneSelector grouped />
        {/* Linux registers no cancel shortcut of its own. */}
        {osType() !== "linux" && <ShortcutInput shortcutId="cancel" grouped disabled={settings?.push_to_talk === true} />}
      </SettingsGroup>
    </div>
  );
}
