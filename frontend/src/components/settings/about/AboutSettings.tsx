import type { ComponentType } from "react";
import { useTranslation } from "react-i18next";
import { providedSetting as provided } from "../../../lib/settingsSlots";
import { SettingContainer } from "../../ui/SettingContainer";
import { SettingsGroup } from "../../ui/SettingsGroup";
import { Button } from "../../ui/Button";
import { useAppVersion } from "../../footer/appVersion";
import { SHOW_TUTORIAL_EVENT } from "../../onboarding/onboardingCheck";

export function AboutSettings() {
  const { t } = useTranslation();
  const version = useAppVersion();
  // The two interface-preference rows come from the Debug section's owner.
  const AppLanguageSelector = provided<ComponentType<{ descriptionMode?: string; grouped?: boolean }>>("AppLanguageSelector");
  const ThemeSelector = provided<ComponentType<{ descriptionMode?: string; grouped?: boolean }>>("ThemeSelector");
  return (
    <div className="space-y-6" data-section-view="about">
      <SettingsGroup title={t("settings.about.title", "About")}>
        {AppLanguageSelector && <AppLanguageSelector descriptionMode="tooltip" grouped />}
        {ThemeSelector && <ThemeSelector descriptionMode="tooltip" grouped />}
        <SettingContainer
          title={t("settings.about.version.title", "Version")}
          description={t("settings.about.version.description", "Current version of Vellacor")}
          grouped
        >
          <span className="font-mono text-sm">{version ? `v${version}` : "—"}</span>
        </SettingContainer>
        <SettingContainer
          title={t("settings.about.tutorial.title", "Tutorial")}
          description={t("settings.about.tutorial.description", "Review the getting started tutorial.")}
          grouped
        >
          <Button variant="secondary" size="sm" data-testid="view-tutorial"
            onClick={() => window.dispatchEvent(new CustomEvent(SHOW_TUTORIAL_EVENT))}>
            {t("settings.about.tutorial.button", "View tutorial")}
          </Button>
        </SettingContainer>
      </SettingsGroup>
    </div>
  );
}
export default AboutSettings;
