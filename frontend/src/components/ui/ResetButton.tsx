import type { ReactNode } from "react";
import { RotateCcw } from "lucide-react";

export interface ResetButtonProps {
  onClick: () => void;
  disabled?: boolean;
  ariaLabel?: string;
  children?: ReactNode;
  className?: string;
}

export function ResetButton({ onClick, disabled = false, ariaLabel, children, className = "" }: ResetButtonProps) {
  return (
    <button
      type="button"
      aria-label={ariaLabel}
      disabled={disabled}
      onClick={onClick}
      className={`inline-flex h-8 w-8 items-center justify-center rounded-md border border-transparent hover:bg-primary/10 active:translate-y-px active:bg-primary/20 disabled:cursor-not-allowed disabled:text-base-content/40 disabled:opacity-50 ${className}`}
    >
      {children ?? <RotateCcw size={20} />}
    </button>
  );
}
export default ResetButton;
