import type { ReactNode } from "react";
import { SettingContainer } from "./SettingContainer";

export interface SliderProps {
  value: number;
  onChange: (value: number) => void;
  min: number;
  max: number;
  step?: number;
  disabled?: boolean;
  label: string;
  description?: ReactNode;
  descriptionMode?: "tooltip" | "inline";
  grouped?: boolean;
  showValue?: boolean;
  formatValue?: (value: number) => string;
}

export function Slider({
  value, onChange, min, max, step = 0.01, disabled = false, label, description,
  descriptionMode = "tooltip", grouped = false, showValue = true, formatValue = (v) => v.toFixed(2),
}: SliderProps) {
  const filled = max > min ? ((value - min) / (max - min)) * 100 : 0;
  return (
    <SettingContainer title={label} description={description} descriptionMode={descriptionMode} grouped={grouped}
      layout="horizontal" disabled={disabled}>
      <div className="flex items-center gap-2">
        <input
          type="range"
          aria-label={label}
          min={min}
          max={max}
          step={step}
          value={value}
          disabled={disabled}
          onChange={(e) => onChange(Number.parseFloat(e.target.value))}
          className="h-2 w-40 cursor-pointer appearance-none rounded-full disabled:cursor-not-allowed disabled:opacity-50"
          style={{
            background: `linear-gradient(to right, var(--color-primary) ${filled}%, rgba(128, 128, 128, 0.2) ${filled}%)`,
          }}
        />
        {showValue && <span className="min-w-10 text-end text-sm">{formatValue(value)}</span>}
      </div>
    </SettingContainer>
  );
}
export default Slider;
