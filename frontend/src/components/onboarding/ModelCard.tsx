import { useEffect, useState, type KeyboardEvent, type MouseEvent } from "react";
import { useTranslation } from "react-i18next";
import { Check, Download, Globe, Languages, Loader2, Trash2 } from "lucide-react";
import { Badge } from "../ui/Badge";
import { Button } from "../ui/Button";
import type { ModelInfo } from "../../stores/modelStore";
import { formatModelSize, modelDescription, modelDisplayName, singleLanguage, type Lookup } from "../../lib/modelTexts";

export type ModelCardStatus = "downloadable" | "available" | "active" | "switching" | "downloading" | "extracting";

export interface ModelCardProps {
  model: ModelInfo;
  variant?: "default" | "featured";
  status?: ModelCardStatus;
  disabled?: boolean;
  onSelect: (id: string) => void;
  onDownload?: (id: string) => void;
  onDelete?: (id: string) => void;
  onCancel?: (id: string) => void;
  downloadProgress?: number;
  downloadSpeed?: number;
  showRecommended?: boolean;
  className?: string;
}

function useWideWindow() {
  const [wide, setWide] = useState(() => window.innerWidth >= 640);
  useEffect(() => {
    const on = () => setWide(window.innerWidth >= 640);
    window.addEventListener("resize", on);
    return () => window.removeEventListener("resize", on);
  }, []);
  return wide;
}

// Two cells of the scores' grid: the label column takes the longest label of
// the language, so no label runs into its bar.
function ScoreBar({ label, score }: { label: string; score: number }) {
  return (
    <>
      <span className="whitespace-nowrap text-end" data-testid="score-label">{label}</span>
      <div className="h-1.5 w-16 overflow-hidden rounded-full bg-base-200" data-testid="score-bar">
        <div className="h-full bg-primary" style={{ width: `${Math.min(100, Math.max(0, score * 100))}%` }} />
      </div>
    </>
  );
}

export function ModelCard({
  model, variant = "default", status = "downloadable", disabled = false, onSelect, onDownload, onDelete, onCancel,
  downloadProgress, downloadSpeed, showRecommended = true, className = "",
}: ModelCardProps) {
  const { t } = useTranslation();
  const wide = useWideWindow();
  const lookup: Lookup = (key) => {
    const v = t(key, { defaultValue: "" });
    return v && v !== key ? v : undefined;
  };
  const name = modelDisplayName(model, lookup);
  const clickable = status === "downloadable" || status === "available" || status === "active";

  const activate = () => {
    if (!clickable || disabled) return;
    if (status === "downloadable" && onDownload) onDownload(model.id);
    else onSelect(model.id);
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Enter") {
      e.preventDefault();
      activate();
    }
  };
  const inner = (fn: () => void) => (e: MouseEvent) => {
    e.stopPropagation();
    fn();
  };

  const look =
    status === "active"
      ? "border-primary/50 bg-primary/10"
      : variant === "featured"
        ? "border-primary/25 bg-primary/5"
        : "border-base-200";
  const motion = clickable && !disabled ? "cursor-pointer hover:bg-primary/5 hover:shadow-md hover:scale-[1.01] active:scale-[0.99]" : "";
  const language = singleLanguage(model);
  const size = formatModelSize(model.size_mb);
  const accuracy = model.accuracy_score ?? 0;
  const speed = model.speed_score ?? 0;

  return (
    <div
      data-model-id={model.id}
      data-status={status}
      role={clickable ? "button" : undefined}
      tabIndex={clickable ? 0 : undefined}
      aria-disabled={disabled || undefined}
      onClick={activate}
      onKeyDown={clickable ? onKey : undefined}
      className={`group flex flex-col gap-2 rounded-xl border-2 p-4 transition-all ${look} ${motion} ${disabled ? "cursor-not-allowed opacity-50" : ""} ${className}`}
    >
      <div className="flex items-start justify-between gap-4">
        <div className="min-w-0">
          <div className="flex flex-wrap items-center gap-2">
            <h3 className={`font-semibold ${clickable ? "group-hover:text-primary" : ""}`}>{name}</h3>
            {showRecommended && model.is_recommended && <Badge>{t("modelSelector.recommended", "Recommended")}</Badge>}
            {status === "active" && (
              <Badge variant="success">
                <Check size={12} />
                {t("modelSelector.active", "Active")}
              </Badge>
            )}
            {model.is_custom && <Badge variant="secondary">{t("modelSelector.custom", "Custom")}</Badge>}
            {status === "switching" && (
              <Badge variant="secondary">
                <Loader2 size={12} className="animate-spin" />
                {t("modelSelector.switching", "Switching...")}
              </Badge>
            )}
          </div>
          <p className="text-sm text-base-content/60">{modelDescription(model, lookup)}</p>
        </div>
        {(accuracy > 0 || speed > 0) && wide && (
          <div className="grid shrink-0 grid-cols-[auto_auto] items-center gap-x-2 gap-y-1 text-xs text-base-content/60">
            <ScoreBar label={t("modelSelector.accuracy", "accuracy")} score={accuracy} />
            <ScoreBar label={t("modelSelector.speedScore", "speed")} score={speed} />
          </div>
        )}
      </div>
      <hr className="border-base-200" />
      <div className="flex h-5 items-center gap-4 text-xs text-base-content/60">
        {Array.isArray(model.supported_languages) && model.supported_languages.length > 0 && (
          <span
            className="flex items-center gap-1"
            title={language
              ? t("modelSelector.supportsOneLanguage", "Supports this language only")
              : t("modelSelector.supportsMultipleLanguages", "Supports multiple input languages")}
          >
            <Globe size={14} />
            {language
              ? t("modelSelector.languageOnly", "{{language}} Only", { language })
              : t("modelSelector.multiLanguage", "Multi-language")}
          </span>
        )}
        {model.supports_translation && (
          <span className="flex items-center gap-1" title={t("modelSelector.canTranslate", "Can translate to English")}>
            <Languages size={14} />
            {t("modelSelector.translateToEnglish", "Translate to English")}
          </span>
        )}
        <span className="ms-auto flex items-center gap-1">
          {status === "downloadable" && (
            <>
              <Download size={14} />
              {size ?? t("modelSelector.unknownSize", "Unknown size")}
            </>
          )}
          {(status === "available" || status === "active") && onDelete && (
            <Button
              variant="ghost"
              size="sm"
              title={t("modelSelector.deleteModel", "Delete {{modelName}}", { modelName: name })}
              onClick={inner(() => onDelete(model.id))}
            >
              <Trash2 size={12} />
              {t("modelSelector.delete", "Delete")}
            </Button>
          )}
        </span>
      </div>
      {status === "downloading" && downloadProgress !== undefined && (
        <div className="space-y-1">
          <div className="h-1.5 w-full overflow-hidden rounded-full bg-base-200">
            <div className="h-full bg-primary transition-all duration-300" style={{ width: `${Math.min(100, Math.max(0, downloadProgress))}%` }} />
          </div>
          <div className="flex items-center justify-between text-xs text-base-content/60">
            <span>{t("modelSelector.downloadingPercent", "Downloading {{percentage}}%", { percentage: Math.round(downloadProgress) })}</span>
            <span className="flex items-center gap-2">
              {downloadSpeed !== undefined && downloadSpeed > 0 && (
                <span>{t("modelSelector.speed", "{{speed}} MB/s", { speed: downloadSpeed.toFixed(1) })}</span>
              )}
              {onCancel && (
                <Button
                  variant="danger-ghost"
                  size="sm"
                  aria-label={t("modelSelector.cancelDownload", "Cancel download")}
                  onClick={inner(() => onCancel(model.id))}
                >
                  {t("modelSelector.cancel", "Cancel")}
                </Button>
              )}
            </span>
          </div>
        </div>
      )}
      {status === "extracting" && (
        <div className="space-y-1">
          <div className="h-1.5 w-full animate-pulse rounded-full bg-primary" />
          <span className="text-xs text-base-content/60">{t("modelSelector.extracting", "Extracting...")}</span>
        </div>
      )}
    </div>
  );
}
export default ModelCard;
