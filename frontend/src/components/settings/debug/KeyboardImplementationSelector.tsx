import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { SettingContainer } from "../../ui/SettingContainer";
import { Dropdown } from "../../ui/Dropdown";
import { commands } from "../../../generated/commands";
import { useSettings } from "../../../stores/settingsStore";

// Labels are the services' own names and stay untranslated.
const OPTIONS = [
  { value: "framework", label: "Desktop Shortcut Service" },
  { value: "kestu_keys", label: "Kestu Keys" },
];

interface Props {
  descriptionMode?: "tooltip" | "inline";
  grouped?: boolean;
}

export function KeyboardImplementationSelector({ descriptionMode = "tooltip", grouped = false }: Props) {
  const { t } = useTranslation();
  const { settings, refreshSettings } = useSettings();
  const current = (settings?.keyboard_implementation as string | undefined) ?? "framework";

  const choose = async (value: string) => {
    if (value === current) return;
    try {
      const r = await commands.changeKeyboardImplementationSetting(value);
      if (r.status === "error") {
        console.error("Failed to update keyboard implementation:", r.error);
        toast.error(r.error);
        return;
      }
      const reset = (r.data as { reset_bindings?: string[] } | null)?.reset_bindings ?? [];
      if (reset.length > 0) toast.warning(t("settings.debug.keyboardImplementation.bindingsReset"));
      await refreshSettings();
    } catch (e) {
      console.error("Failed to update keyboard implementation:", e);
      toast.error(String(e));
    }
  };

  return (
    <SettingContainer
      title={t("settings.debug.keyboardImplementation.title")}
      description={t("settings.debug.keyboardImplementation.description")}
      descriptionMode={descriptionMode}
      grouped={grouped}
      layout="horizontal"
    >
      <div data-testid="keyboard-implementation">
        <Dropdown options={OPTIONS} selectedValue={current} onSelect={(v: string) => void choose(v)} />
      </div>
    </SettingContainer>
  );
}
