import { useLayoutEffect, useRef, useState, type ReactNode, type RefObject } from "react";
import { createPortal } from "react-dom";
import { placeTooltip, TOOLTIP_WIDTH, type Placement } from "./tooltipPlacement";

export interface TooltipProps {
  targetRef: RefObject<HTMLElement | null>;
  position?: "top" | "bottom";
  children: ReactNode;
}

const ASSUMED_HEIGHT = 60;

export function Tooltip({ targetRef, position = "top", children }: TooltipProps) {
  const boxRef = useRef<HTMLDivElement>(null);
  const [placement, setPlacement] = useState<Placement | null>(null);

  useLayoutEffect(() => {
    const update = () => {
      const target = targetRef.current;
      if (!target) return;
      const r = target.getBoundingClientRect();
      const height = boxRef.current?.offsetHeight || ASSUMED_HEIGHT;
      setPlacement(placeTooltip(r, height, position, { width: window.innerWidth, height: window.innerHeight }));
    };
    update();
    window.addEventListener("scroll", update, true);
    window.addEventListener("resize", update);
    return () => {
      window.removeEventListener("scroll", update, true);
      window.removeEventListener("resize", update);
    };
  }, [targetRef, position]);

  return createPortal(
    <div
      ref={boxRef}
      role="tooltip"
      className="fixed z-[9999] rounded-md border border-base-300 bg-base-100 px-3 py-2 text-sm shadow-lg transition-opacity duration-150"
      style={{
        width: TOOLTIP_WIDTH,
        top: placement ? placement.top : -9999,
        left: placement ? placement.left : -9999,
        opacity: placement ? 1 : 0,
      }}
    >
      {children}
      {placement && (
        <span
          aria-hidden
          className="absolute h-0 w-0 border-x-[6px] border-x-transparent"
          style={{
            left: placement.arrowLeft - 6,
            ...(placement.side === "top"
              ? { bottom: -6, borderTop: "6px solid var(--color-base-300)" }
              : { top: -6, borderBottom: "6px solid var(--color-base-300)" }),
          }}
        />
      )}
    </div>,
    document.body,
  );
}
export default Tooltip;
