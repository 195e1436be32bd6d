import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { ChevronDown, Globe } from "lucide-react";
import { ModelCard } from "../../onboarding/ModelCard";
import { useModelStore } from "../../../stores/modelStore";
import { SPEECH_LANGUAGES } from "../../../lib/speechLanguages";
import { dialog } from "../../../bridge/plugins";
import { matchingLanguages } from "../languageChoice";
import { filterByLanguage, groupModels, modelStatus } from "./modelGroups";
import { SettingsGroup } from "../../ui/SettingsGroup";
import { ModelUnloadTimeout } from "../SimpleSettings";

function LanguageFilter({ value, onChange }: { value: string; onChange: (v: string) => void }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState("");
  const root = useRef<HTMLDivElement>(null);
  const entries = matchingLanguages(
    SPEECH_LANGUAGES.filter((l) => l.value !== "auto"),
    search,
  );
  const close = () => {
    setOpen(false);
    setSearch("");
  };
  const choose = (v: string) => {
    onChange(v);
    close();
  };
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (root.current && e.target instanceof Node && !root.current.contains(e.target)) close();
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [open]);
  const label =
    value === "all" ? t("settings.models.filter.allLanguages") : (SPEECH_LANGUAGES.find((l) => l.value === value)?.label ?? value);
  return (
    <div className="relative" ref={root}>
      <button
        type="button"
        data-testid="model-language-filter"
        className={`flex items-center gap-1 rounded-md px-2 py-1 text-xs ${value !== "all" ? "bg-primary/20 text-primary" : "hover:bg-base-200"}`}
        onClick={() => (open ? close() : setOpen(true))}
      >
        <Globe className="h-3.5 w-3.5" />
        <span>{label}</span>
        <ChevronDown className={`h-3.5 w-3.5 transition-transform ${open ? "rotate-180" : ""}`} />
      </button>
      {open && (
        <div className="absolute end-0 z-30 mt-1 w-56 rounded-md border border-base-content/15 bg-base-100 shadow-lg">
          <input
            autoFocus
            className="w-full border-b border-base-content/15 bg-transparent px-2 py-1 text-sm outline-none"
            placeholder={t("settings.models.filter.searchPlaceholder")}
            value={search}
            onChange={(e) => setSearch(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                if (entries[0]) choose(entries[0].value);
              } else if (e.key === "Escape") {
                e.preventDefault();
                close();
              }
            }}
          />
          <ul className="max-h-60 overflow-y-auto py-1">
            <li>
              <button
                type="button"
                className={`w-full px-2 py-1 text-start text-sm hover:bg-primary/10 ${value === "all" ? "bg-primary/20 font-semibold" : ""}`}
                onClick={() => choose("all")}
              >
                {t("settings.models.filter.allLanguages")}
              </button>
            </li>
            {entries.length === 0 && <li className="px-2 py-1 text-sm opacity-60">{t("settings.models.filter.noResults")}</li>}
            {entries.map((l) => (
              <li key={l.value}>
                <button
                  type="button"
                  data-value={l.value}
                  className={`w-full px-2 py-1 text-start text-sm hover:bg-primary/10 ${value === l.value ? "bg-primary/20 font-semibold" : ""}`}
                  onClick={() => choose(l.value)}
                >
                  {l.label}
                </button>
              </li>
            ))}
          </ul>
        </div>
      )}
    </div>
  );
}

export function ModelsSettings() {
  const { t } = useTranslation();
  const store = useModelStore();
  const [switchingTo, setSwitchingTo] = useState<string | null>(null);
  const [filter, setFilter] = useState("all");

  if (store.loading)
    return (
      <div className="flex h-full items-center justify-center" data-testid="models-settings">
        <span className="loading loading-spinner loading-md" />
      </div>
    );

  const v = {
    currentModel: store.currentModel,
    downloadingModels: store.downloadingModels,
    extractingModels: store.extractingModels,
    switchingTo,
  };
  const shown = filterByLanguage(store.models, filter);
  const { downloaded, available } = groupModels(shown, v);

  const select = async (id: string) => {
    setSwitchingTo(id);
    try {
      await store.selectModel(id);
    } finally {
      setSwitchingTo(null);
    }
  };
  const cancel = async (id: string) => {
    try {
      await store.cancelDownload(id);
    } catch (e) {
      console.error(`Failed to cancel download for ${id}:`, e);
    }
  };
  const remove = async (id: string) => {
    const model = store.models.find((m) => m.id === id);
    const modelName = model?.name || id;
    try {
      const message =
        id === store.currentModel
          ? t("settings.models.deleteConfirm.activeModel", { modelName })
          : t("settings.models.deleteConfirm.message", { modelName });
      const yes = await dialog.ask(message, { title: t("settings.models.deleteConfirm.title"), kind: "warning" });
      if (yes) await store.deleteModel(id);
    } catch (e) {
      console.error(`Failed to delete model ${id}:`, e);
    }
  };

  const card = (m: (typeof shown)[number]) => (
    <div key={m.id} data-testid={`model-${m.id}`} data-status={modelStatus(m, v)}>
      <ModelCard
        model={m}
        status={modelStatus(m, v)}
        onSelect={(id) => void select(id)}
        onDownload={(id) => void store.downloadModel(id)}
        onDelete={(id) => void remove(id)}
        onCancel={(id) => void cancel(id)}
        downloadProgress={store.downloadProgress.get(m.id)?.percentage}
        downloadSpeed={store.downloadStats.get(m.id)?.speed}
        downloadError={store.downloadErrors.get(m.id)}
        showRecommended={false}
      />
    </div>
  );

  return (
    <div className="mx-auto flex w-full max-w-3xl flex-col gap-4" data-testid="models-settings">
      <div>
        <h2 className="text-lg font-semibold">{t("settings.models.title")}</h2>
        <p className="text-sm opacity-70">{t("settings.models.description")}</p>
      </div>
      <SettingsGroup>
        <ModelUnloadTimeout grouped />
      </SettingsGroup>
      {shown.length === 0 ? (
        <p className="text-sm opacity-70" data-testid="models-none">
          {t("settings.models.noModelsMatch")}
        </p>
      ) : (
        <>
          <div className="flex flex-col gap-2" data-testid="models-downloaded">
            <div className="flex items-center justify-between">
              <h3 className="text-sm font-medium">{t("settings.models.downloadedModels")}</h3>
              <LanguageFilter value={filter} onChange={setFilter} />
            </div>
            {downloaded.map(card)}
          </div>
          {available.length > 0 && (
            <div className="flex flex-col gap-2" data-testid="models-available">
              <h3 className="text-sm font-medium">{t("settings.models.availableModels")}</h3>
              {available.map(card)}
            </div>
          )}
        </>
      )}
    </div>
  );
}
