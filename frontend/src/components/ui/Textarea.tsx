import type { TextareaHTMLAttributes } from "react";

export interface TextareaProps extends TextareaHTMLAttributes<HTMLTextAreaElement> {
  variant?: "default" | "compact";
}

export function Textarea({ variant = "default", className = "", ...rest }: TextareaProps) {
  const size = variant === "compact" ? "px-2 py-1 min-h-[80px]" : "px-3 py-2 min-h-[100px]";
  return (
    <textarea
      className={`resize-y rounded-md border border-base-300 bg-base-200/60 text-sm font-semibold outline-none hover:border-primary focus:border-primary ${size} ${className}`}
      {...rest}
    />
  );
}
export default Textarea;
