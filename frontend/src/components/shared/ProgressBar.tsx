import { useTranslation } from "react-i18next";
import { clampPercentage } from "./progress";

export interface ProgressEntry {
  id: string;
  percentage: number;
  label?: string;
  speed?: number;
}

export interface ProgressBarProps {
  progress: ProgressEntry[];
  size?: "small" | "medium" | "large";
  showSpeed?: boolean;
  showLabel?: boolean;
  className?: string;
}

const SIZES = { small: "w-16 h-1", medium: "w-20 h-1.5", large: "w-24 h-2" };

export function ProgressBar({ progress, size = "medium", showSpeed = false, showLabel = false, className = "" }: ProgressBarProps) {
  const { t } = useTranslation();
  if (progress.length === 0) return null;
  if (progress.length === 1) {
    const [entry] = progress;
    return (
      <div className={`flex items-center gap-2 ${className}`}>
        <div className={`overflow-hidden rounded-full bg-base-200 ${SIZES[size]}`}>
          <div className="h-full rounded-full bg-primary" data-testid="progress-fill" style={{ width: `${clampPercentage(entry.percentage)}%` }} />
        </div>
        {(showSpeed || showLabel) && (
          <span className="text-xs text-base-content/60">
            {showLabel && entry.label ? `${entry.label} ` : ""}
            {showSpeed &&
              (entry.speed && entry.speed > 0
                ? `${entry.speed.toFixed(1)}MB/s`
                : t("modelSelector.downloading", "Downloading..."))}
          </span>
        )}
      </div>
    );
  }
  return (
    <div className={`flex items-center gap-2 ${className}`}>
      <div className="flex gap-1">
        {progress.map((e) => (
          <div key={e.id} className="h-1.5 w-3 overflow-hidden rounded-full bg-base-200" title={e.label ?? `${e.percentage}%`}>
            <div className="h-full bg-primary" style={{ width: `${clampPercentage(e.percentage)}%` }} />
          </div>
        ))}
      </div>
      <span className="text-xs text-base-content/60">
        {t("modelSelector.downloadingMultiple", "{{count}} downloading...", { count: progress.length })}
      </span>
    </div>
  );
}
export default ProgressBar;
