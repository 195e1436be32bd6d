export interface VellacorTextLogoProps {
  width?: number;
  height?: number;
  className?: string;
}

export function VellacorTextLogo({ width, height, className = "" }: VellacorTextLogoProps) {
  const fontSize = width ? Math.max(width / 6, 18) : 28;
  return (
    <span
      className={`inline-block font-semibold uppercase text-primary ${className}`}
      style={{ width, height, fontSize, letterSpacing: "0.22em", lineHeight: 1 }}
    >
      Vellacor
    </span>
  );
}
export default VellacorTextLogo;
