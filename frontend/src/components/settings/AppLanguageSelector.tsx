import { useTranslation } from "react-i18next";
import { SettingContainer } from "../ui/SettingContainer";
import { Dropdown } from "../ui/Dropdown";
import i18next, { INTERFACE_LANGUAGES } from "../../i18n";
import { useSettings } from "../../stores/settingsStore";

const OPTIONS = INTERFACE_LANGUAGES.map((l) => ({ value: l.code, label: `${l.nativeName} (${l.name})` }));

export function AppLanguageSelector({ grouped = false }: { grouped?: boolean }) {
  const { t, i18n } = useTranslation();
  const { settings, updateSetting } = useSettings();
  const current = (settings?.app_language as string | undefined) || i18n.language;
  return (
    <SettingContainer
      title={t("appLanguage.title")}
      description={t("appLanguage.description")}
      descriptionMode="tooltip"
      grouped={grouped}
    >
      <div data-testid="app-language">
      <Dropdown
        options={OPTIONS}
        selectedValue={current}
        onSelect={async (code: string) => {
          // The page switches first, so it follows the choice even when storing fails.
          // The shared instance, not useTranslation's render-time copy of it.
          await i18next.changeLanguage(code);
          await updateSetting("app_language", code);
        }}
      />
      </div>
    </SettingContainer>
  );
}
