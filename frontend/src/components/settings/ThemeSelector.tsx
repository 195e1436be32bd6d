import { useTranslation } from "react-i18next";
import { SettingContainer } from "../ui/SettingContainer";
import { Dropdown } from "../ui/Dropdown";
import { THEMES, chooseTheme, useTheme, type Theme } from "../../theme/theme";

// "system", "light" and "dark" are interface texts; the named themes keep
// their own names, capitalised.
export function themeLabel(theme: string): string {
  return theme
    .split(/[-_]/)
    .map((p) => (p ? p[0].toUpperCase() + p.slice(1) : p))
    .join(" ");
}

export function ThemeSelector({ grouped = false }: { grouped?: boolean }) {
  const { t } = useTranslation();
  const { theme } = useTheme();
  const options = THEMES.map((v) => ({
    value: v,
    label: v === "system" || v === "light" || v === "dark" ? t(`appTheme.${v}`) : themeLabel(v),
  }));
  return (
    <SettingContainer
      title={t("appTheme.title")}
      description={t("appTheme.description")}
      descriptionMode="tooltip"
      grouped={grouped}
    >
      <div data-testid="app-theme">
        <Dropdown options={options} selectedValue={theme} onSelect={(v: string) => chooseTheme(v as Theme)} />
      </div>
    </SettingContainer>
  );
}
