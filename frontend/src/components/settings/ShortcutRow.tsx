// The parts both recorders share: the row's texts by binding and the
// placeholder rows while there is no binding to show.
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { SettingContainer } from "../ui/SettingContainer";
import { ResetButton } from "../ui/ResetButton";
import { useSettings } from "../../stores/settingsStore";
import type { ShortcutBinding } from "../../stores/settingsStore";
import type { ShortcutInputProps } from "./ShortcutInput";

// The binding to show, or the placeholder row to draw instead.
export function useShortcutBinding(props: ShortcutInputProps): { binding?: ShortcutBinding; placeholder?: ReactNode } {
  const { t } = useTranslation();
  const { settings, isLoading } = useSettings();
  const { descriptionMode = "tooltip", grouped = false, shortcutId } = props;
  const row = (description: string, body: string) => (
    <SettingContainer
      title={t("settings.general.shortcut.title")}
      description={description}
      descriptionMode={descriptionMode}
      grouped={grouped}
    >
      <div className="text-sm opacity-60" data-testid={`shortcut-${shortcutId}-placeholder`}>
        {body}
      </div>
    </SettingContainer>
  );
  if (isLoading) return { placeholder: row(t("settings.general.shortcut.description"), t("settings.general.shortcut.loading")) };
  const bindings = settings?.bindings;
  if (!bindings || Object.keys(bindings).length === 0)
    return { placeholder: row(t("settings.general.shortcut.description"), t("settings.general.shortcut.none")) };
  const binding = bindings[shortcutId];
  if (!binding) return { placeholder: row(t("settings.general.shortcut.notFound"), t("settings.general.shortcut.none")) };
  return { binding };
}

interface ShortcutRowProps extends ShortcutInputProps {
  binding: ShortcutBinding;
  box: ReactNode;
}

export function ShortcutRow({ binding, box, descriptionMode = "tooltip", grouped = false, disabled = false }: ShortcutRowProps) {
  const { t } = useTranslation();
  const { isUpdating, resetBinding } = useSettings();
  const base = `settings.general.shortcut.bindings.${binding.id}`;
  return (
    <SettingContainer
      title={t(`${base}.name`, { defaultValue: binding.name })}
      description={t(`${base}.description`, { defaultValue: binding.description })}
      descriptionMode={descriptionMode}
      grouped={grouped}
      disabled={disabled}
      layout="horizontal"
    >
      <div className="flex items-center gap-1" data-testid={`shortcut-${binding.id}`}>
        {box}
        <ResetButton
          onClick={() => void resetBinding(binding.id)}
          disabled={isUpdating(`binding_${binding.id}`)}
          ariaLabel={t("settings.general.shortcut.reset")}
        />
      </div>
    </SettingContainer>
  );
}

export const errorText = (e: unknown) => String(e);

interface BoxProps {
  boxRef: React.RefObject<HTMLButtonElement | null>;
  id: string;
  recording: boolean;
  shown: string;
  onStart: () => void;
}

// The clickable field that shows the combination, or what is held while recording.
export function RecorderBox({ boxRef, id, recording, shown, onStart }: BoxProps) {
  return (
    <button
      ref={boxRef}
      type="button"
      data-testid={`shortcut-box-${id}`}
      data-recording={recording ? "true" : "false"}
      className={`min-w-32 rounded-md border px-2 py-1 text-sm ${
        recording ? "border-primary bg-primary/20" : "border-base-content/20 hover:border-primary"
      }`}
      onClick={onStart}
    >
      {shown}
    </button>
  );
}
