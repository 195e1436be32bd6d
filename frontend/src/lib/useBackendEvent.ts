import { useEffect, useRef } from "react";
import { listen, type UnlistenFn } from "../bridge/event";

// Listens while mounted. A listener torn down before its registration
// resolved is still removed once it resolves.
export function useBackendEvent<T>(event: string, handler: (payload: T) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    let cancelled = false;
    let off: UnlistenFn | undefined;
    listen<T>(event, (e) => {
      if (!cancelled) latest.current(e.payload);
    }).then(
      (fn) => (cancelled ? fn() : (off = fn)),
      (e) => console.error(`Failed to listen to ${event}:`, e),
    );
    return () => {
      cancelled = true;
      off?.();
    };
  }, [event]);
}
