import { useTranslation } from "react-i18next";
import { useSettings } from "../../stores/settingsStore";
import { CommitSlider } from "./debug/CommitSlider";

export function FeedbackVolume({ grouped = false }: { grouped?: boolean }) {
  const { t } = useTranslation();
  const { settings, updateSetting, audioFeedbackEnabled } = useSettings();
  const value = typeof settings?.audio_feedback_volume === "number" ? settings.audio_feedback_volume : 1;
  return (
    <CommitSlider
      value={value}
      onCommit={(v) => void updateSetting("audio_feedback_volume", v)}
      min={0}
      max={1}
      step={0.05}
      disabled={!audioFeedbackEnabled}
      label={t("settings.sound.volume.title")}
      description={t("settings.sound.volume.description")}
      format={(v) => `${Math.round(v * 100)}%`}
      testId="feedback-volume"
      grouped={grouped}
    />
  );
}
