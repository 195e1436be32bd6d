import { useTranslation } from "react-i18next";
import { SettingsGroup } from "../../ui/SettingsGroup";
import { useSettings } from "../../../stores/settingsStore";
import { useRemoteServiceConfigured } from "../../../stores/remoteServiceStore";
import { ShortcutInput } from "../ShortcutInput";
import { SttBackendSettings } from "../SttBackendSettings";
import { MicrophoneSelector, OutputDeviceSelector, SystemAudioDeviceSelector } from "../MicrophoneSelector";
import { FeedbackVolume } from "../FeedbackVolume";
import { TypingTool } from "../advanced/TypingTool";
import { ExternalScriptPath } from "../advanced/ExternalScriptPath";
import { FillerWords } from "../advanced/FillerWords";
import { CustomWords } from "../CustomWords";
import { HistoryLimit } from "../HistoryLimit";
import {
  AppendTrailingSpace,
  AudioFeedbackToggle,
  AutoSubmit,
  AutoSubmitKey,
  ClipboardHandling,
  MuteWhileRecording,
  PasteMethod,
  ShowClipboardNotification,
  StartHidden,
  AutostartToggle,
  ExperimentalToggle,
  PostProcessingToggle,
  PushToTalk,
  RecordingRetentionPeriod,
  ShowOverlay,
  ShowTrayIcon,
} from "../SimpleSettings";
import { KeyboardImplementationSelector } from "../debug/KeyboardImplementationSelector";

export function GeneralSettings() {
  const { t } = useTranslation();
  const { settings } = useSettings();
  // The chat panel asks the remote service; a build without one has no panel.
  const chatOffered = useRemoteServiceConfigured();
  return (
    <div className="mx-auto flex w-full max-w-3xl flex-col gap-6" data-testid="general-settings">
      <SettingsGroup title={t("settings.general.title")}>
        <ShortcutInput shortcutId="transcribe" grouped />
        {chatOffered && <ShortcutInput shortcutId="toggle_chat" grouped />}
        <PushToTalk grouped />
      </SettingsGroup>
      <SttBackendSettings />
      <SettingsGroup title={t("settings.sound.title")}>
        <MicrophoneSelector grouped />
        <MuteWhileRecording grouped />
        <AudioFeedbackToggle grouped />
        <FeedbackVolume grouped />
        <OutputDeviceSelector grouped />
        <SystemAudioDeviceSelector grouped />
      </SettingsGroup>
      <SettingsGroup title={t("settings.advanced.groups.app")}>
        <AutostartToggle grouped />
        <ShowTrayIcon grouped />
        <ShowOverlay grouped />
        <ExperimentalToggle grouped />
      </SettingsGroup>
      <SettingsGroup title={t("settings.advanced.groups.transcription")}>
        <CustomWords grouped />
        <FillerWords grouped />
      </SettingsGroup>
      {/* How the text reaches the focused application, and how the app starts. */}
      <SettingsGroup title={t("settings.advanced.title")}>
        <PasteMethod grouped />
        <TypingTool grouped />
        <ExternalScriptPath grouped />
        <ClipboardHandling grouped />
        <ShowClipboardNotification grouped />
        <AutoSubmit grouped />
        <AutoSubmitKey grouped />
        <AppendTrailingSpace grouped />
        <StartHidden grouped />
      </SettingsGroup>
      <SettingsGroup title={t("settings.advanced.groups.history")}>
        <HistoryLimit grouped />
        <RecordingRetentionPeriod grouped />
      </SettingsGroup>
      {settings?.experimental_enabled === true && (
        <SettingsGroup title={t("settings.advanced.groups.experimental")}>
          <PostProcessingToggle grouped />
          <KeyboardImplementationSelector grouped />
        </SettingsGroup>
      )}
    </div>
  );
}
