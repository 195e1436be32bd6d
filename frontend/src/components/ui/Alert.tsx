import type { ReactNode } from "react";
import { AlertCircle, AlertTriangle, CheckCircle, Info } from "lucide-react";

export interface AlertProps {
  variant?: "error" | "warning" | "info" | "success";
  contained?: boolean;
  children: ReactNode;
  className?: string;
}

const LOOKS = {
  error: { icon: AlertCircle, cls: "bg-red-500/10 text-red-600" },
  warning: { icon: AlertTriangle, cls: "bg-yellow-500/10 text-yellow-600" },
  info: { icon: Info, cls: "bg-blue-500/10 text-blue-600" },
  success: { icon: CheckCircle, cls: "bg-green-500/10 text-green-600" },
};

export function Alert({ variant = "error", contained = false, children, className = "" }: AlertProps) {
  const { icon: Icon, cls } = LOOKS[variant];
  return (
    <div role="alert" data-variant={variant} className={`flex items-start gap-2 p-3 text-sm ${cls} ${contained ? "" : "rounded-lg"} ${className}`}>
      <Icon size={20} className="shrink-0" />
      <div className="min-w-0">{children}</div>
    </div>
  );
}
export default Alert;
