import { useTranslation } from "react-i18next";
import { ToggleSwitch } from "../ui/ToggleSwitch";
import { useSettings } from "../../stores/settingsStore";

interface Props {
  descriptionMode?: "tooltip" | "inline";
  grouped?: boolean;
}

export function AlwaysOnMicrophone({ descriptionMode = "tooltip", grouped = false }: Props) {
  const { t } = useTranslation();
  const { settings, isUpdating, updateSetting } = useSettings();
  const busy = isUpdating("always_on_microphone");
  return (
    <ToggleSwitch
      checked={settings?.always_on_microphone === true}
      onChange={(on: boolean) => void updateSetting("always_on_microphone", on)}
      isUpdating={busy}
      disabled={busy}
      label={t("settings.sound.alwaysOnMicrophone.label")}
      description={t("settings.sound.alwaysOnMicrophone.description")}
      descriptionMode={descriptionMode}
      grouped={grouped}
    />
  );
}
