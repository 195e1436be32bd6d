import { useTranslation } from "react-i18next";
import { SettingContainer } from "../../ui/SettingContainer";
import { Dropdown } from "../../ui/Dropdown";
import { useSettings } from "../../../stores/settingsStore";

const LEVELS = ["error", "warn", "info", "debug", "trace"].map((v) => ({ value: v, label: v[0].toUpperCase() + v.slice(1) }));

export function LogLevelSelector({ grouped = false }: { grouped?: boolean }) {
  const { t } = useTranslation();
  const { settings, isLoading, isUpdating, updateSetting } = useSettings();
  const current = (settings?.log_level as string | undefined) ?? "debug";
  return (
    <SettingContainer
      title={t("settings.debug.logLevel.title")}
      description={t("settings.debug.logLevel.description")}
      descriptionMode="tooltip"
      grouped={grouped}
      layout="horizontal"
    >
      <div data-testid="log-level">
      <Dropdown
        options={LEVELS}
        selectedValue={current}
        onSelect={(v: string) => {
          if (v !== current) void updateSetting("log_level", v);
        }}
        disabled={isLoading || !settings || isUpdating("log_level")}
      />
      </div>
    </SettingContainer>
  );
}
