import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { ChevronDown } from "lucide-react";
import { SettingContainer } from "../ui/SettingContainer";
import { ResetButton } from "../ui/ResetButton";
import { useSettings } from "../../stores/settingsStore";
import { SPEECH_LANGUAGES } from "../../lib/speechLanguages";
import { matchingLanguages, offeredLanguages } from "./languageChoice";

interface Props {
  supportedLanguages?: string[] | null;
  descriptionMode?: "tooltip" | "inline";
  grouped?: boolean;
}

export function LanguageSelector({ supportedLanguages, descriptionMode = "tooltip", grouped = false }: Props) {
  const { t } = useTranslation();
  const { settings, isUpdating, updateSetting, resetSetting } = useSettings();
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState("");
  const root = useRef<HTMLDivElement>(null);
  const busy = isUpdating("selected_language");
  const selected = (settings?.selected_language as string | undefined) ?? "auto";
  // The language names stay in English; the automatic choice is a phrase of the interface.
  const languages = SPEECH_LANGUAGES.map((l) =>
    l.value === "auto" ? { ...l, label: t("settings.modelSettings.language.autoDetect") } : l,
  );
  const entries = matchingLanguages(offeredLanguages(languages, supportedLanguages), search);
  const label = languages.find((l) => l.value === selected)?.label ?? t("settings.modelSettings.language.auto");
  const list = useRef<HTMLDivElement>(null);

  // The settings area scrolls under the footer: bring the whole list into view.
  useEffect(() => {
    if (open) list.current?.scrollIntoView?.({ block: "nearest" });
  }, [open]);

  const close = () => {
    setOpen(false);
    setSearch("");
  };

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (root.current && e.target instanceof Node && !root.current.contains(e.target)) close();
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [open]);

  const pick = async (value: string) => {
    await updateSetting("selected_language", value);
    close();
  };

  return (
    <SettingContainer
      title={t("settings.modelSettings.language.title")}
      description={t("settings.modelSettings.language.description")}
      descriptionMode={descriptionMode}
      grouped={grouped}
    >
      <div className="flex items-center gap-1" ref={root}>
        <div className="relative">
          <button
            type="button"
            data-testid="language-button"
            className="flex min-w-48 items-center justify-between gap-2 rounded-md border border-base-content/20 px-2 py-1 text-sm disabled:opacity-50"
            disabled={busy}
            onClick={() => (open ? close() : setOpen(true))}
          >
            <span className="truncate">{label}</span>
            <ChevronDown className={`h-4 w-4 transition-transform ${open ? "rotate-180" : ""}`} />
          </button>
          {busy && <span className="loading loading-spinner loading-xs absolute inset-0 m-auto" />}
          {open && (
            <div ref={list} data-testid="language-list" className="absolute end-0 z-30 mt-1 w-56 rounded-md border border-base-content/15 bg-base-100 shadow-lg">
              <input
                autoFocus
                className="w-full border-b border-base-content/15 bg-transparent px-2 py-1 text-sm outline-none"
                placeholder={t("settings.modelSettings.language.searchPlaceholder")}
                value={search}
                onChange={(e) => setSearch(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === "Enter") {
                    e.preventDefault();
                    if (entries[0]) void pick(entries[0].value);
                  } else if (e.key === "Escape") {
                    e.preventDefault();
                    close();
                  }
                }}
              />
              <ul className="max-h-60 overflow-y-auto py-1" role="listbox">
                {entries.length === 0 && (
                  <li className="px-2 py-1 text-sm opacity-60">{t("settings.modelSettings.language.noResults")}</li>
                )}
                {entries.map((l) => (
                  <li key={l.value}>
                    <button
                      type="button"
                      role="option"
                      aria-selected={l.value === selected}
                      data-value={l.value}
                      className={`w-full px-2 py-1 text-start text-sm hover:bg-primary/10 ${
                        l.value === selected ? "bg-primary/20 font-semibold" : ""
                      }`}
                      onClick={() => void pick(l.value)}
                    >
                      {l.label}
                    </button>
                  </li>
                ))}
              </ul>
            </div>
          )}
        </div>
        <ResetButton
          onClick={() => void resetSetting("selected_language")}
          disabled={busy}
          ariaLabel={t("common.reset")}
        />
      </div>
    </SettingContainer>
  );
}
