// Which group each model of the Models section belongs to, in which order,
// and the status its card shows.
import type { ModelInfo } from "../../../stores/modelStore";
import type { ModelCardStatus } from "../../onboarding/ModelCard";

export interface ModelView {
  currentModel: string;
  downloadingModels: ReadonlySet<string>;
  extractingModels: ReadonlySet<string>;
  switchingTo: string | null;
}

export function modelStatus(model: ModelInfo, v: ModelView): ModelCardStatus {
  if (v.extractingModels.has(model.id)) return "extracting";
  if (v.downloadingModels.has(model.id)) return "downloading";
  if (v.switchingTo === model.id) return "switching";
  if (model.id === v.currentModel) return "active";
  if (model.is_downloaded) return "available";
  return "downloadable";
}

export function filterByLanguage(models: readonly ModelInfo[], filter: string): ModelInfo[] {
  if (filter === "all") return [...models];
  return models.filter((m) => Array.isArray(m.supported_languages) && m.supported_languages.includes(filter));
}

export function groupModels(models: readonly ModelInfo[], v: ModelView): { downloaded: ModelInfo[]; available: ModelInfo[] } {
  const isLocal = (m: ModelInfo) =>
    m.is_custom === true || m.is_downloaded || v.downloadingModels.has(m.id) || v.extractingModels.has(m.id);
  const local = models.filter(isLocal);
  const selected = local.filter((m) => m.id === v.currentModel);
  const builtin = local.filter((m) => m.id !== v.currentModel && m.is_custom !== true);
  const custom = local.filter((m) => m.id !== v.currentModel && m.is_custom === true);
  return { downloaded: [...selected, ...builtin, ...custom], available: models.filter((m) => !isLocal(m)) };
}
