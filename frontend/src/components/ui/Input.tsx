import type { InputHTMLAttributes } from "react";

export interface InputProps extends InputHTMLAttributes<HTMLInputElement> {
  variant?: "default" | "compact";
}

export function Input({ variant = "default", className = "", disabled, ...rest }: InputProps) {
  const size = variant === "compact" ? "px-2 py-1" : "px-3 py-2";
  const look = disabled ? "opacity-60 cursor-not-allowed" : "hover:border-primary focus:border-primary";
  return (
    <input
      disabled={disabled}
      className={`rounded-md border border-base-300 bg-base-200/60 text-sm font-semibold outline-none ${size} ${look} ${className}`}
      {...rest}
    />
  );
}
export default Input;
