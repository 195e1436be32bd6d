import { Volume2 } from "lucide-react";
import { SettingContainer } from "../ui/SettingContainer";
import { Dropdown } from "../ui/Dropdown";
import { useTranslation } from "react-i18next";
import { useSettings, useSettingsStore } from "../../stores/settingsStore";

interface Props {
  label: string;
  description: string;
}

// The store logs a failure; the next sound still plays.
const play = (soundType: "start" | "stop") => useSettingsStore.getState().playTestSound(soundType).catch(() => {});

export function SoundPicker({ label, description }: Props) {
  const { t } = useTranslation();
  const { settings, updateSetting } = useSettings();
  const custom = useSettingsStore((s) => s.customSounds);
  const options = [
    { value: "marimba", label: "Marimba" },
    { value: "pop", label: "Pop" },
    ...(custom.start && custom.stop ? [{ value: "custom", label: "Custom" }] : []),
  ];
  return (
    <SettingContainer title={label} description={description} descriptionMode="tooltip" grouped layout="horizontal">
      <div className="flex items-center gap-1">
        <Dropdown
          options={options}
          selectedValue={(settings?.sound_theme as string | undefined) ?? "marimba"}
          onSelect={(v: string) => void updateSetting("sound_theme", v)}
        />
        <button
          type="button"
          className="rounded-md p-1 hover:bg-primary/10"
          title={t("settings.sound.soundTheme.preview")}
          aria-label={t("settings.sound.soundTheme.preview")}
          // One after the other: the stop sound only once the start sound's call has answered.
          onClick={async () => {
            await play("start");
            await play("stop");
          }}
        >
          <Volume2 className="h-4 w-4" />
        </button>
      </div>
    </SettingContainer>
  );
}
