// A slider row that shows every position while it moves but stores only the
// position it is released at: each stored value is a settings write (and,
// for some, more work in the back end), so a drag must not become dozens.
import { useEffect, useRef, useState } from "react";
import { SettingContainer } from "../../ui/SettingContainer";

interface Props {
  value: number;
  onCommit: (value: number) => void;
  min: number;
  max: number;
  step: number;
  disabled?: boolean;
  label: string;
  description: string;
  format: (value: number) => string;
  testId?: string;
  descriptionMode?: "tooltip" | "inline";
  grouped?: boolean;
}

export function CommitSlider({
  value,
  onCommit,
  min,
  max,
  step,
  disabled = false,
  label,
  description,
  format,
  testId,
  descriptionMode = "tooltip",
  grouped = false,
}: Props) {
  const [shown, setShown] = useState(value);
  const input = useRef<HTMLInputElement>(null);
  const committed = useRef(value);
  const commit = useRef(onCommit);
  commit.current = onCommit;

  useEffect(() => {
    setShown(value);
    committed.current = value;
  }, [value]);

  // The element's own "change" event is the release (or a keyboard step);
  // React's onChange is every movement.
  useEffect(() => {
    const el = input.current;
    if (!el) return;
    const onRelease = () => {
      const v = Number(el.value);
      if (Number.isFinite(v) && v !== committed.current) {
        committed.current = v;
        commit.current(v);
      }
    };
    el.addEventListener("change", onRelease);
    return () => el.removeEventListener("change", onRelease);
  }, []);

  const fill = max > min ? ((shown - min) / (max - min)) * 100 : 0;
  return (
    <SettingContainer
      title={label}
      description={description}
      descriptionMode={descriptionMode}
      grouped={grouped}
      disabled={disabled}
    >
      <div className={`flex items-center gap-2 ${disabled ? "opacity-50" : ""}`} data-inactive={disabled ? "" : undefined}>
        <input
          ref={input}
          type="range"
          data-testid={testId}
          min={min}
          max={max}
          step={step}
          value={shown}
          disabled={disabled}
          onChange={(e) => setShown(Number(e.target.value))}
          className="h-2 w-full cursor-pointer appearance-none rounded-lg disabled:cursor-not-allowed"
          style={{
            background: `linear-gradient(to right, var(--color-primary) ${fill}%, rgba(128, 128, 128, 0.2) ${fill}%)`,
          }}
        />
        <span className="min-w-10 text-end text-sm" data-testid={testId ? `${testId}-value` : undefined}>
          {format(shown)}
        </span>
      </div>
    </SettingContainer>
  );
}
