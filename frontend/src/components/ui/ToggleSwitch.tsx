import type { ReactNode } from "react";
import { SettingContainer } from "./SettingContainer";

export interface ToggleSwitchProps {
  checked: boolean;
  onChange: (on: boolean) => void;
  disabled?: boolean;
  isUpdating?: boolean;
  label: string;
  description?: ReactNode;
  descriptionMode?: "tooltip" | "inline";
  grouped?: boolean;
  tooltipPosition?: "top" | "bottom";
}

export function ToggleSwitch({
  checked, onChange, disabled = false, isUpdating = false, label, description,
  descriptionMode = "tooltip", grouped = false, tooltipPosition = "top",
}: ToggleSwitchProps) {
  const inert = disabled || isUpdating;
  return (
    <SettingContainer title={label} description={description} descriptionMode={descriptionMode} grouped={grouped}
      disabled={disabled} tooltipPosition={tooltipPosition}>
      <label className={`relative inline-flex items-center ${inert ? "cursor-not-allowed" : "cursor-pointer"}`}>
        <input
          type="checkbox"
          role="switch"
          className="peer sr-only"
          checked={checked}
          disabled={inert}
          aria-label={label}
          onChange={(e) => onChange(e.target.checked)}
        />
        <span
          className={`relative h-6 w-11 rounded-full transition-colors after:absolute after:top-0.5 after:h-5 after:w-5 after:rounded-full after:bg-white after:transition-all after:content-[''] ltr:after:left-0.5 rtl:after:right-0.5 ${
            checked ? "bg-primary ltr:after:translate-x-5 rtl:after:-translate-x-5" : "bg-base-300"
          } ${disabled ? "opacity-50" : ""}`}
        />
        {isUpdating && (
          <span className="absolute inset-0 flex items-center justify-center">
            <span className="loading loading-spinner h-4 w-4" />
          </span>
        )}
      </label>
    </SettingContainer>
  );
}
export default ToggleSwitch;
