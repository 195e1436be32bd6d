import { useTranslation } from "react-i18next";
import { SettingContainer } from "../ui/SettingContainer";
import { Dropdown } from "../ui/Dropdown";
import { ResetButton } from "../ui/ResetButton";
import { useSettings } from "../../stores/settingsStore";

interface Props {
  descriptionMode?: "tooltip" | "inline";
  grouped?: boolean;
}

type InputField = "selected_microphone" | "clamshell_microphone";
type OutputField = "selected_output_device" | "selected_system_audio_device";

// A drop-down of the input or the output devices over one device setting.
export function DeviceSelector({
  field,
  title,
  description,
  placeholder,
  descriptionMode = "tooltip",
  grouped = false,
}: Props & { field: InputField | OutputField; title: string; description: string; placeholder?: string }) {
  const { t } = useTranslation();
  const store = useSettings();
  const { settings, isLoading, isUpdating, updateSetting, resetSetting } = store;
  const output = field === "selected_output_device" || field === "selected_system_audio_device";
  const audioDevices = output ? store.outputDevices : store.audioDevices;
  const refreshAudioDevices = output ? store.refreshOutputDevices : store.refreshAudioDevices;
  const stored = settings?.[field] as string | null | undefined;
  const selected = !stored || stored === "default" ? "Default" : stored;
  const busy = isUpdating(field);
  // The fixed default entry keeps its stored name; only its label is translated.
  const options = audioDevices.map((d) => ({ value: d.name, label: d.index === "default" ? t("common.default") : d.name }));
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
              : (placeholder ?? t("settings.sound.microphone.placeholder"))
          }
          disabled={busy || isLoading || audioDevices.length === 0}
          onRefresh={() => void refreshAudioDevices()}
        />
        <ResetButton
          onClick={() => void resetSetting(field)}
          disabled={busy || isLoading}
          ariaLabel={output ? `${t("common.reset")}: ${title}` : t("settings.sound.microphone.reset")}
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

export function OutputDeviceSelector(props: Props) {
  const { t } = useTranslation();
  return (
    <DeviceSelector
      {...props}
      field="selected_output_device"
      title={t("settings.sound.outputDevice.title")}
      description={t("settings.sound.outputDevice.description")}
      placeholder={t("settings.sound.outputDevice.placeholder")}
    />
  );
}

// The output whose monitor a meeting records as system audio.
export function SystemAudioDeviceSelector(props: Props) {
  const { t } = useTranslation();
  return (
    <DeviceSelector
      {...props}
      field="selected_system_audio_device"
      title={t("settings.sound.systemAudioDevice.title")}
      description={t("settings.sound.systemAudioDevice.description")}
      placeholder={t("settings.sound.systemAudioDevice.placeholder")}
    />
  );
}
