// The Settings page's sections, in sidebar order.
import type { ComponentType } from "react";
import { Cpu, FlaskConical, History, Info, Settings2, Sparkles, User } from "lucide-react";
import type { AppSettings } from "../../stores/settingsStore";

export interface SectionEntry {
  id: string;
  labelKey: string;
  label: string;
  icon: ComponentType<{ size?: number; className?: string }>;
  // The name the section's component is exported under.
  component: string;
  shown: (settings: AppSettings | null, accountConfigured: boolean) => boolean;
}

const always = () => true;
// A build without an account service has nothing to sign in to.
const withAccountService = (_: AppSettings | null, accountConfigured: boolean) => accountConfigured;

export const SECTIONS: readonly SectionEntry[] = [
  { id: "general", labelKey: "sidebar.general", label: "General", icon: Settings2, component: "GeneralSettings", shown: always },
  { id: "account", labelKey: "sidebar.account", label: "Account", icon: User, component: "AccountSettings", shown: withAccountService },
  { id: "models", labelKey: "sidebar.models", label: "Models", icon: Cpu, component: "ModelsSettings", shown: always },
  {
    id: "postprocessing", labelKey: "sidebar.postProcessing", label: "Post Process", icon: Sparkles,
    component: "PostProcessingSettings", shown: (s) => s?.post_process_enabled === true,
  },
  { id: "history", labelKey: "sidebar.history", label: "History", icon: History, component: "HistorySettings", shown: always },
  {
    id: "debug", labelKey: "sidebar.debug", label: "Debug", icon: FlaskConical, component: "DebugSettings",
    shown: (s) => s?.debug_mode === true,
  },
  { id: "about", labelKey: "sidebar.about", label: "About", icon: Info, component: "AboutSettings", shown: always },
];

export function visibleSections(settings: AppSettings | null, accountConfigured: boolean): SectionEntry[] {
  return SECTIONS.filter((s) => s.shown(settings, accountConfigured));
}

// The entry drawn for an id; an unknown id shows the General section.
export function sectionFor(id: string): SectionEntry {
  return SECTIONS.find((s) => s.id === id) ?? SECTIONS[0];
}
