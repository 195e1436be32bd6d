import { useTranslation } from "react-i18next";
import { SettingContainer } from "../ui/SettingContainer";
import { Dropdown } from "../ui/Dropdown";
import { ResetButton } from "../ui/ResetButton";
import { useSettings } from "../../stores/settingsStore";

interface Props {
  descriptionMode?: "tooltip" | "inline";
  grouped?: boolean;
}

// A drop-down of the input devices over one device setting.
export function DeviceSelector({
  field,
  title,
  description,
  descriptionMode = "tooltip",
  grouped = false,
}: Props & { field: "selected_microphone" | "clamshell_microphone"; title: string; description: string }) {
  const { t } = useTranslation();
  const { settings, isLoading, isUpdating, audioDevices, refreshAudioDevices, updateSetting, resetSetting } = useSettings();
  const stored = settings?.[field] as string | null | undefined;
  const selected = !stored || stored === "default" ? "Default" : stored;
  const busy = isUpdating(field);
  const options = audioDevices.map((d) => ({ value: d.name, label: d.name }));
  return (
    <SettingContainer title={title} description={description} descriptionMode={descriptionMode} grouped={grouped}>
      <div className="flex items-center gap-1" data-testid={`device-${field}`}>
        <Dropdown
          options={options}
          selectedValue={selected}
          onSelect={(v: string) => void updateSetting(field, v)}
          placeholder={
            isLoading || audioDevices.length === 0
              ? t("settings.sound.microphone.loading")
              : t("settings.sound.microphone.placeholder")
          }
          disabled={busy || isLoading || audioDevices.length === 0}
          onRefresh={() => void refreshAudioDevices()}
        />
        <ResetButton
          onClick={() => void resetSetting(field)}
          disabled={busy || isLoading}
          ariaLabel={t("settings.sound.microphone.reset")}
        />
      </div>
    </SettingContainer>
  );
}

export function MicrophoneSelector(props: Props) {
  const { t } = useTranslation();
  return (
    <DeviceSelector
      {...props}
      field="selected_microphone"
      title={t("settings.sound.microphone.title")}
      description={t("settings.sound.microphone.description")}
    />
  );
}
