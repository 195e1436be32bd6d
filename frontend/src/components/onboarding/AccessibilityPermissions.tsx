import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { type as osType } from "../../bridge/os";
import { permissions } from "../../bridge/plugins";

// The banner at the top of every Settings section while the accessibility
// permission is missing (only where the system asks for one).
export function AccessibilityPermissions() {
  const { t } = useTranslation();
  const mac = osType() === "macos";
  const [step, setStep] = useState<"request" | "verify" | "granted">("request");

  useEffect(() => {
    if (!mac) return;
    permissions
      .checkAccessibility()
      .then((granted) => granted && setStep("granted"))
      .catch((e) => console.error("Failed to check accessibility permission:", e));
  }, [mac]);

  if (!mac || step === "granted") return null;
  const press = async () => {
    if (step === "request") {
      try {
        await permissions.requestAccessibility();
      } catch (e) {
        console.error("Error requesting permissions:", e);
      }
      setStep("verify");
      return;
    }
    try {
      if (await permissions.checkAccessibility()) setStep("granted");
    } catch (e) {
      console.error("Error checking permissions:", e);
    }
  };
  return (
    <div className="mb-4 flex items-center justify-between gap-3 rounded-lg border border-base-300 p-3 text-sm">
      <p>{t("accessibility.permissionsDescription", "Vellacor needs accessibility permissions to type transcribed text.")}</p>
      <button
        type="button"
        onClick={press}
        className={`shrink-0 rounded-md px-3 py-1 ${step === "request" ? "border border-primary text-primary" : "bg-base-200"}`}
      >
        {t("accessibility.openSettings", "Open System Settings")}
      </button>
    </div>
  );
}
export default AccessibilityPermissions;
