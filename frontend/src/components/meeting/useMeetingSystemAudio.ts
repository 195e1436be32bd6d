import { useCallback, useRef, useState } from "react";
import { invoke } from "../../bridge/core";
import { useBackendEvent } from "../../lib/useBackendEvent";

// The system-audio source. A failed start reaches the caller; a failed stop
// is only logged.
export function useMeetingSystemAudio() {
  const [isActive, setIsActive] = useState(false);
  const [isBusy, setBusy] = useState(false);
  const busy = useRef(false);
  const active = useRef(false);

  useBackendEvent<{ systemAudioActive: boolean }>("meeting-state-changed", (p) => {
    active.current = Boolean(p?.systemAudioActive);
    setIsActive(active.current);
  });

  const toggleSystemAudio = useCallback(async () => {
    if (busy.current) return;
    busy.current = true;
    setBusy(true);
    const stopping = active.current;
    try {
      await invoke(stopping ? "stop_system_audio" : "start_system_audio");
    } catch (e) {
      if (stopping) {
        console.error("System audio stop error:", e);
      } else {
        console.error("System audio start error:", e);
        throw e;
      }
    } finally {
      busy.current = false;
      setBusy(false);
    }
  }, []);

  return { isActive, isBusy, toggleSystemAudio };
}
