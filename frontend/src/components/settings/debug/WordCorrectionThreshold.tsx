import { useTranslation } from "react-i18next";
import { useSettings } from "../../../stores/settingsStore";
import { CommitSlider } from "./CommitSlider";

export function WordCorrectionThreshold({ grouped = false }: { grouped?: boolean }) {
  const { t } = useTranslation();
  const { settings, updateSetting } = useSettings();
  const value = typeof settings?.word_correction_threshold === "number" ? settings.word_correction_threshold : 0.18;
  return (
    <CommitSlider
      value={value}
      onCommit={(v) => void updateSetting("word_correction_threshold", v)}
      min={0}
      max={1}
      step={0.01}
      label={t("settings.debug.wordCorrectionThreshold.title")}
      description={t("settings.debug.wordCorrectionThreshold.description")}
      format={(v) => v.toFixed(2)}
      testId="word-correction-threshold"
      grouped={grouped}
    />
  );
}
