import type { ButtonHTMLAttributes } from "react";

export type ButtonVariant = "primary" | "primary-soft" | "secondary" | "danger" | "danger-ghost" | "ghost";
export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: "sm" | "md" | "lg";
}

const VARIANTS: Record<ButtonVariant, string> = {
  primary: "bg-primary text-white border-primary hover:brightness-110",
  "primary-soft": "bg-primary/20 text-primary border-primary/20 hover:bg-primary/30",
  secondary: "bg-base-200/60 border-base-300 hover:border-primary",
  danger: "bg-red-600 text-white border-red-600 hover:bg-red-700",
  "danger-ghost": "bg-transparent text-red-500 border-transparent hover:bg-red-500/10",
  ghost: "bg-transparent border-transparent hover:border-primary",
};
const SIZES = { sm: "px-2 py-1 text-xs", md: "px-4 py-[5px] text-sm", lg: "px-4 py-2 text-base" };

export function Button({ variant = "primary", size = "md", className = "", type = "button", ...rest }: ButtonProps) {
  return (
    <button
      type={type}
      className={`inline-flex items-center justify-center gap-1 rounded-md border font-medium transition-colors disabled:cursor-not-allowed disabled:opacity-50 ${VARIANTS[variant]} ${SIZES[size]} ${className}`}
      {...rest}
    />
  );
}
export default Button;
