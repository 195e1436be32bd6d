import { useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Info } from "lucide-react";
import { Tooltip } from "./Tooltip";

export interface SettingContainerProps {
  title: string;
  description?: ReactNode;
  children: ReactNode;
  descriptionMode?: "tooltip" | "inline";
  grouped?: boolean;
  layout?: "horizontal" | "stacked";
  disabled?: boolean;
  tooltipPosition?: "top" | "bottom";
}

export function SettingContainer({
  title,
  description,
  children,
  descriptionMode = "tooltip",
  grouped = false,
  layout = "horizontal",
  disabled = false,
  tooltipPosition = "top",
}: SettingContainerProps) {
  const { t } = useTranslation();
  const iconRef = useRef<HTMLSpanElement>(null);
  const [hover, setHover] = useState(false);
  const [pinned, setPinned] = useState(false);
  const shown = hover || pinned;

  useEffect(() => {
    if (!shown) return;
    const outside = (e: MouseEvent) => {
      if (!iconRef.current?.contains(e.target as Node)) {
        setPinned(false);
        setHover(false);
      }
    };
    document.addEventListener("mousedown", outside);
    return () => document.removeEventListener("mousedown", outside);
  }, [shown]);

  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      setPinned((p) => !p);
    }
  };
  const dim = disabled ? "opacity-50" : "";
  const titleBlock = (
    <div className={layout === "horizontal" ? "max-w-[66%] min-w-0" : ""}>
      <div className="flex items-center gap-1.5">
        <h3 className={`text-sm font-medium ${dim}`}>{title}</h3>
        {description && descriptionMode === "tooltip" && (
          <span
            ref={iconRef}
            role="button"
            tabIndex={0}
            aria-label={t("accessibility.moreInformation", "More information")}
            className="cursor-help text-base-content/50 hover:text-base-content"
            onMouseEnter={() => setHover(true)}
            onMouseLeave={() => setHover(false)}
            onClick={() => setPinned((p) => !p)}
            onKeyDown={onKey}
          >
            <Info size={16} />
            {shown && (
              <Tooltip targetRef={iconRef} position={layout === "stacked" ? "top" : tooltipPosition}>
                {description}
              </Tooltip>
            )}
          </span>
        )}
      </div>
      {description && descriptionMode === "inline" && <p className={`text-sm text-base-content/70 ${dim}`}>{description}</p>}
    </div>
  );
  const frame = `px-4 py-2 ${grouped ? "" : "rounded-lg border border-base-300"}`;
  if (layout === "stacked")
    return (
      <div className={`${frame} space-y-2`} data-setting-row>
        {titleBlock}
        <div className="w-full">{children}</div>
      </div>
    );
  return (
    <div className={`${frame} flex items-center justify-between gap-4`} data-setting-row>
      {titleBlock}
      <div className="flex items-center">{children}</div>
    </div>
  );
}
export default SettingContainer;
