import { useTranslation } from "react-i18next";
import { useSettings } from "../../../stores/settingsStore";
import { CommitSlider } from "./CommitSlider";

export function PasteDelay({ grouped = false }: { grouped?: boolean }) {
  const { t } = useTranslation();
  const { settings, updateSetting } = useSettings();
  const value = typeof settings?.paste_delay_ms === "number" ? settings.paste_delay_ms : 60;
  return (
    <CommitSlider
      value={value}
      onCommit={(v) => void updateSetting("paste_delay_ms", v)}
      min={10}
      max={200}
      step={10}
      label={t("settings.debug.pasteDelay.title")}
      description={t("settings.debug.pasteDelay.description")}
      format={(v) => `${v}${t("settings.debug.pasteDelay.unit")}`}
      testId="paste-delay"
      grouped={grouped}
    />
  );
}
