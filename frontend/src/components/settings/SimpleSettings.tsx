// The settings rows that are one toggle or one drop-down over one field.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { ToggleSwitch } from "../ui/ToggleSwitch";
import { Dropdown } from "../ui/Dropdown";
import { SettingContainer } from "../ui/SettingContainer";
import { Button } from "../ui/Button";
import { useSettings } from "../../stores/settingsStore";
import { commands } from "../../generated/commands";
import { asksBeforeLowering, rowsCountedIn, rowsPrunedByRetention } from "./historyLimit";

interface RowProps {
  descriptionMode?: "tooltip" | "inline";
  grouped?: boolean;
}

function useToggle(field: string, fallback: boolean) {
  const { settings, isUpdating, updateSetting } = useSettings();
  const value = settings?.[field];
  return {
    checked: typeof value === "boolean" ? value : fallback,
    onChange: (on: boolean) => void updateSetting(field, on),
    isUpdating: isUpdating(field),
    disabled: isUpdating(field),
  };
}

function toggleRow(field: string, fallback: boolean, textKey: string, tooltipPosition?: "top" | "bottom") {
  return function Row({ descriptionMode = "tooltip", grouped = false }: RowProps) {
    const { t } = useTranslation();
    const toggle = useToggle(field, fallback);
    return (
      <ToggleSwitch
        {...toggle}
        testId={`toggle-${field}`}
        label={t(`${textKey}.label`)}
        description={t(`${textKey}.description`)}
        descriptionMode={descriptionMode}
        grouped={grouped}
        tooltipPosition={tooltipPosition}
      />
    );
  };
}

export const PushToTalk = toggleRow("push_to_talk", false, "settings.general.pushToTalk");
export const AutostartToggle = toggleRow("autostart_enabled", false, "settings.advanced.autostart");
export const ShowTrayIcon = toggleRow("show_tray_icon", true, "settings.advanced.showTrayIcon", "bottom");
export const ExperimentalToggle = toggleRow("experimental_enabled", false, "settings.advanced.experimental");
export const PostProcessingToggle = toggleRow("post_process_enabled", false, "settings.postProcessing.toggle");
export const TranslateToEnglish = toggleRow("translate_to_english", false, "settings.modelSettings.translateToEnglish");
export const UpdateChecksToggle = toggleRow("update_checks_enabled", true, "settings.debug.updateChecks");
export const AudioFeedbackToggle = toggleRow("audio_feedback", false, "settings.sound.audioFeedback");
export const MuteWhileRecording = toggleRow("mute_while_recording", false, "settings.sound.muteWhileRecording");
export const StartHidden = toggleRow("start_hidden", false, "settings.advanced.startHidden");
export const ShowClipboardNotification = toggleRow(
  "show_clipboard_notification",
  true,
  "settings.advanced.showClipboardNotification",
);
export const AutoSubmit = toggleRow("auto_submit", false, "settings.advanced.autoSubmit");
export const AppendTrailingSpace = toggleRow("append_trailing_space", false, "settings.advanced.appendTrailingSpace");
export const ServerCleanup = toggleRow("stt_ws_post_process_enabled", true, "settings.stt.postProcess");

// A drop-down over one field whose stored texts are fixed; `options` pairs each
// stored text with the key of its label.
// `switchField`, when given, is the toggle the choice only matters under: while
// it is off the row looks and is inactive.
function choiceRow(
  field: string,
  fallback: string,
  textKey: string,
  options: [string, string][],
  titleKey = "title",
  switchField?: { field: string; fallback: boolean },
) {
  return function Row({ descriptionMode = "tooltip", grouped = false }: RowProps) {
    const { t } = useTranslation();
    const { settings, isUpdating, updateSetting } = useSettings();
    const stored = settings?.[field];
    const on = switchField ? settings?.[switchField.field] : undefined;
    const inactive = switchField !== undefined && !(typeof on === "boolean" ? on : switchField.fallback);
    return (
      <SettingContainer
        title={t(`${textKey}.${titleKey}`)}
        description={t(`${textKey}.description`)}
        descriptionMode={descriptionMode}
        grouped={grouped}
        disabled={inactive}
      >
        <div data-testid={`choice-${field}`} data-inactive={inactive ? "" : undefined}>
          <Dropdown
            options={options.map(([value, label]) => ({ value, label: t(label) }))}
            selectedValue={typeof stored === "string" ? stored : fallback}
            onSelect={(v: string) => void updateSetting(field, v)}
            disabled={isUpdating(field) || inactive}
          />
        </div>
      </SettingContainer>
    );
  };
}

const PASTE = "settings.advanced.pasteMethod";
export const PasteMethod = choiceRow("paste_method", "ctrl_v", PASTE, [
  ["ctrl_v", `${PASTE}.ctrlV`],
  ["ctrl_shift_v", `${PASTE}.ctrlShiftV`],
  ["shift_insert", `${PASTE}.shiftInsert`],
  ["direct", `${PASTE}.direct`],
  ["external_script", `${PASTE}.externalScript`],
  ["none", `${PASTE}.none`],
]);
const CLIPBOARD = "settings.advanced.clipboardHandling";
export const ClipboardHandling = choiceRow("clipboard_handling", "copy_to_clipboard", CLIPBOARD, [
  ["dont_modify", `${CLIPBOARD}.dontModify`],
  ["copy_to_clipboard", `${CLIPBOARD}.copyToClipboard`],
]);
const SUBMIT = "settings.advanced.autoSubmitKey";
export const AutoSubmitKey = choiceRow(
  "auto_submit_key",
  "enter",
  SUBMIT,
  [
    ["enter", `${SUBMIT}.enter`],
    ["ctrl_enter", `${SUBMIT}.ctrlEnter`],
    ["cmd_enter", `${SUBMIT}.cmdEnter`],
  ],
  "title",
  { field: "auto_submit", fallback: false },
);
const UNLOAD = "settings.models.unloadTimeout";
export const ModelUnloadTimeout = choiceRow(
  "model_unload_timeout",
  "never",
  UNLOAD,
  (["never", "immediately", "sec5", "min2", "min5", "min10", "min15", "hour1"] as const).map((v) => [v, `${UNLOAD}.${v}`]),
);

export function ShowOverlay({ descriptionMode = "tooltip", grouped = false }: RowProps) {
  const { t } = useTranslation();
  const { settings, isUpdating, updateSetting } = useSettings();
  const options = (["none", "bottom", "top"] as const).map((v) => ({
    value: v,
    label: t(`settings.advanced.overlay.options.${v}`),
  }));
  return (
    <SettingContainer
      title={t("settings.advanced.overlay.title")}
      description={t("settings.advanced.overlay.description")}
      descriptionMode={descriptionMode}
      grouped={grouped}
    >
      <Dropdown
        options={options}
        selectedValue={(settings?.overlay_position as string | undefined) ?? "bottom"}
        onSelect={(v: string) => void updateSetting("overlay_position", v)}
        disabled={isUpdating("overlay_position")}
      />
    </SettingContainer>
  );
}

export function RecordingRetentionPeriod({ descriptionMode = "tooltip", grouped = false }: RowProps) {
  const { t } = useTranslation();
  const { settings, isUpdating, updateSetting } = useSettings();
  const [confirm, setConfirm] = useState<{ period: string; rows: number } | null>(null);
  const limit = typeof settings?.history_limit === "number" ? settings.history_limit : 5;
  const stored = (settings?.recording_retention_period as string | undefined) ?? "never";
  const options = [
    { value: "never", label: t("settings.debug.recordingRetention.never") },
    { value: "preserve_limit", label: t("settings.debug.recordingRetention.preserveLimit", { count: limit }) },
    { value: "days3", label: t("settings.debug.recordingRetention.days3") },
    { value: "weeks2", label: t("settings.debug.recordingRetention.weeks2") },
    { value: "months3", label: t("settings.debug.recordingRetention.months3") },
  ];
  // The back end deletes as soon as it stores the period.
  const choose = async (period: string) => {
    if (period === stored) return;
    const rows = await rowsCountedIn(commands.getHistoryItems, (items) =>
      rowsPrunedByRetention(items, period, limit, Math.floor(Date.now() / 1000)),
    );
    if (asksBeforeLowering(rows)) setConfirm({ period, rows });
    else await updateSetting("recording_retention_period", period);
  };
  const label = options.find((o) => o.value === confirm?.period)?.label ?? "";
  return (
    <SettingContainer
      title={t("settings.debug.recordingRetention.title")}
      description={t("settings.debug.recordingRetention.description")}
      descriptionMode={descriptionMode}
      grouped={grouped}
    >
      <div className="flex flex-col items-end gap-2" data-testid="choice-recording_retention_period">
        <Dropdown
          options={options}
          selectedValue={stored}
          onSelect={(v: string) => void choose(v)}
          placeholder={t("settings.debug.recordingRetention.placeholder")}
          disabled={isUpdating("recording_retention_period") || confirm !== null}
        />
        {confirm && (
          <div role="alertdialog" data-testid="retention-confirm" className="flex flex-col items-end gap-2 text-sm">
            <span>
              {confirm.rows > 0
                ? t("settings.debug.recordingRetention.confirm", { period: label, rows: confirm.rows })
                : t("settings.debug.recordingRetention.confirmUnknown", { period: label })}
            </span>
            <div className="flex gap-2">
              <Button variant="secondary" size="sm" data-testid="retention-keep" onClick={() => setConfirm(null)}>
                {t("common.cancel")}
              </Button>
              <Button
                variant="danger"
                size="sm"
                data-testid="retention-apply"
                onClick={() => {
                  const period = confirm.period;
                  setConfirm(null);
                  void updateSetting("recording_retention_period", period);
                }}
              >
                {t("settings.advanced.historyLimit.confirmApply")}
              </Button>
            </div>
          </div>
        )}
      </div>
    </SettingContainer>
  );
}
