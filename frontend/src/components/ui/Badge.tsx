import type { ReactNode } from "react";

export interface BadgeProps {
  children: ReactNode;
  variant?: "primary" | "success" | "secondary";
  className?: string;
}

const LOOKS = {
  primary: "bg-primary text-primary-content",
  success: "bg-success/20 text-success",
  secondary: "bg-base-200 text-base-content/60",
};

export function Badge({ children, variant = "primary", className = "" }: BadgeProps) {
  return (
    <span className={`inline-flex items-center gap-1 rounded-full px-2 py-0.5 text-xs font-medium ${LOOKS[variant]} ${className}`}>
      {children}
    </span>
  );
}
export default Badge;
