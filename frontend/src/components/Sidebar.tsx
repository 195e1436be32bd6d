import { useTranslation } from "react-i18next";
import { useSettingsStore } from "../stores/settingsStore";
import { useAuthStore } from "../stores/authStore";
import { visibleSections } from "./settings/sections";

export interface SidebarProps {
  activeSection: string;
  onSectionChange: (id: string) => void;
}

export function Sidebar({ activeSection, onSectionChange }: SidebarProps) {
  const { t } = useTranslation();
  const settings = useSettingsStore((s) => s.settings);
  const accountConfigured = useAuthStore((s) => s.configured);
  return (
    <nav className="flex w-48 shrink-0 flex-col gap-1 border-e border-base-300 p-2" aria-label={t("sidebar.navigation", "Settings sections")}>
      {visibleSections(settings, accountConfigured).map((s) => {
        const label = t(s.labelKey, s.label);
        const active = s.id === activeSection;
        const Icon = s.icon;
        return (
          <button
            key={s.id}
            type="button"
            data-section={s.id}
            aria-current={active ? "page" : undefined}
            title={label}
            onClick={() => onSectionChange(s.id)}
            className={`flex items-center gap-2 rounded-lg px-2 py-1.5 text-start text-sm transition-colors ${
              active ? "bg-primary/15 text-primary" : "opacity-60 hover:bg-base-200 hover:opacity-100"
            }`}
          >
            <Icon size={24} className="shrink-0" />
            {/* Long words of some languages wrap to a second line rather than being cut. */}
            <span className="min-w-0 break-words leading-tight" data-testid="section-label">{label}</span>
          </button>
        );
      })}
    </nav>
  );
}
export default Sidebar;
