import { useCallback, useRef, useState } from "react";
import { invoke } from "../../bridge/core";
import { useBackendEvent } from "../../lib/useBackendEvent";

interface MeetingState {
  micActive: boolean;
  systemAudioActive: boolean;
}

// The meeting microphone. Its on/off state follows "meeting-state-changed"
// only; a call that returns changes nothing but the busy flag.
export function useMeetingMicrophone() {
  const [isMuted, setIsMuted] = useState(true);
  const [isMicBusy, setBusy] = useState(false);
  const busy = useRef(false);
  const muted = useRef(true);

  useBackendEvent<MeetingState>("meeting-state-changed", (p) => {
    muted.current = !p?.micActive;
    setIsMuted(muted.current);
  });

  const run = useCallback(async (command: string, args: Record<string, unknown>, failure: string) => {
    if (busy.current) return;
    busy.current = true;
    setBusy(true);
    try {
      await invoke(command, args);
    } catch (e) {
      console.error(failure, e);
      throw e;
    } finally {
      busy.current = false;
      setBusy(false);
    }
  }, []);

  const startMic = useCallback(
    (language?: string) =>
      run("start_mic", language === undefined ? {} : { language: language === "auto" ? null : language }, "Mic start error:"),
    [run],
  );
  const stopMic = useCallback(() => run("stop_mic", {}, "Mic stop error:"), [run]);
  const toggleMute = useCallback(
    async (language?: string) => {
      if (busy.current) return;
      return muted.current ? startMic(language) : stopMic();
    },
    [startMic, stopMic],
  );

  return { isMuted, isMicBusy, startMic, stopMic, toggleMute };
}
