// How a model is named and described on the page.
import type { ModelInfo } from "../stores/modelStore";
import { speechLanguageLabel } from "./speechLanguages";

// A translation lookup that answers nothing when the current language has no
// (or an empty) text for the key.
export type Lookup = (key: string) => string | undefined;

export function modelDisplayName(model: ModelInfo, lookup: Lookup): string {
  return lookup(`onboarding.models.${model.id}.name`) || model.name;
}

export function modelDescription(model: ModelInfo, lookup: Lookup): string {
  if (model.is_custom) return lookup("modelSelector.notOfficiallySupported") || "Not officially supported";
  return lookup(`onboarding.models.${model.id}.description`) || model.description;
}

// Megabytes as "42.0 MB", "150 MB", "1.5 GB", "10 GB" in the given (default:
// the system's) number format; null when the size is not known.
export function formatModelSize(sizeMb: unknown, locale?: string): string | null {
  if (typeof sizeMb !== "number" || !Number.isFinite(sizeMb) || sizeMb <= 0) return null;
  const fmt = (n: number, digits: number) =>
    new Intl.NumberFormat(locale, { minimumFractionDigits: digits, maximumFractionDigits: digits }).format(n);
  if (sizeMb >= 1024) {
    const gb = sizeMb / 1024;
    return `${fmt(gb, gb >= 10 ? 0 : 1)} GB`;
  }
  return `${fmt(sizeMb, sizeMb >= 100 ? 0 : 1)} MB`;
}

// The language a single-language model supports, or null for a multi-language one.
export function singleLanguage(model: ModelInfo): string | null {
  const langs = model.supported_languages;
  return Array.isArray(langs) && langs.length === 1 ? speechLanguageLabel(langs[0]) : null;
}

// Why a download failed, in plain words: the back end's text names the
// transport's or the server's failure; the common ones get a sentence of
// their own, anything else is shown as it came.
export function downloadFailureText(reason: string, t: (key: string, options?: Record<string, unknown>) => string): string {
  const http = /\bHTTP (\d{3})\b(.*)$/.exec(reason);
  if (http?.[1] === "404") return t("modelSelector.failure.notFound");
  if (http) return t("modelSelector.failure.refused", { status: `${http[1]}${http[2]}`.trim() });
  if (/resolve host|connect to|connection refused|timed out|couldn't connect|network is unreachable/i.test(reason))
    return t("modelSelector.failure.unreachable");
  if (/no space left|disk quota/i.test(reason)) return t("modelSelector.failure.diskFull");
  if (/^Download incomplete:|Transferred a partial file/i.test(reason))
    return t("modelSelector.failure.incomplete");
  if (reason.startsWith("Download does not continue the file:")) return t("modelSelector.failure.mismatch");
  if (reason.startsWith("Downloaded file is not a usable model:")) return t("modelSelector.failure.notModel");
  return reason;
}
