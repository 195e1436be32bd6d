// The Account section: who is signed in, and signing out.
import { useTranslation } from "react-i18next";
import { SettingsGroup } from "../../ui/SettingsGroup";
import { SettingContainer } from "../../ui/SettingContainer";
import { useAuthStore } from "../../../stores/authStore";

export function AccountSettings() {
  const { t } = useTranslation();
  const email = useAuthStore((s) => s.session?.user.email ?? "");
  const signOut = useAuthStore((s) => s.signOut);
  return (
    <SettingsGroup title={t("settings.account.title")}>
      <SettingContainer title={t("settings.account.email.title")} description={t("settings.account.email.description")} grouped>
        <span className="text-sm text-base-content/60" data-testid="account-email">
          {email}
        </span>
      </SettingContainer>
      <SettingContainer title={t("settings.account.signOut.title")} description={t("settings.account.signOut.description")} grouped>
        <button type="button" className="btn btn-outline btn-error btn-sm" data-testid="sign-out" onClick={() => void signOut()}>
          {t("settings.account.signOut.button")}
        </button>
      </SettingContainer>
    </SettingsGroup>
  );
}

export default AccountSettings;
