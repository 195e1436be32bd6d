// The sign-in page: the browser does the sign-in on the maker's web site and
// comes back through the callback link, which the back end takes (it checks
// that the link belongs to the sign-in started here).
import { useTranslation } from "react-i18next";
import { useAuthStore } from "../stores/authStore";

export default function Login() {
  const { t } = useTranslation();
  const signIn = useAuthStore((s) => s.signIn);
  const error = useAuthStore((s) => s.signInError);
  return (
    <main className="flex h-screen flex-col items-center justify-center gap-4 select-none" data-testid="login-page">
      <h1 className="text-3xl font-bold">{t("auth.welcome")}</h1>
      <p className="text-base-content/60">{t("auth.signInPrompt")}</p>
      <button type="button" className="btn btn-primary" data-testid="sign-in" onClick={() => void signIn()}>
        {t("auth.signIn")}
      </button>
      {error && (
        <p role="alert" className="max-w-md text-center text-sm text-error" data-testid="sign-in-error">
          {t("auth.signInFailed", { error })}
        </p>
      )}
    </main>
  );
}
