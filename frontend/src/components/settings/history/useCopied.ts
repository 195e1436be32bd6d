import { useCallback, useEffect, useRef, useState } from "react";

// A copy action shows its copied state for two seconds.
export function useCopied(ms = 2000): [boolean, (text: string) => Promise<void>] {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = useCallback(
    async (text: string) => {
      try {
        await navigator.clipboard.writeText(text);
        setCopied(true);
        clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), ms);
      } catch (e) {
        console.error("Failed to copy to clipboard:", e);
      }
    },
    [ms],
  );
  return [copied, copy];
}
