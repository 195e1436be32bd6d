// Records a combination through the native keyboard hook, which reports each
// step with "kestu-keys-event"; its text is stored unchanged.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { commands } from "../../generated/commands";
import { listen, type UnlistenFn } from "../../bridge/event";
import { type as reportedOs } from "../../bridge/os";
import { useSettingsStore } from "../../stores/settingsStore";
import { formatKeyCombination, osKind } from "./shortcutKeys";
import { ShortcutRow, errorText, useShortcutBinding, RecorderBox } from "./ShortcutRow";
import type { ShortcutInputProps } from "./ShortcutInput";

interface HookEvent {
  hotkey_string?: string;
  is_key_down?: boolean;
}

// One recording: its own ended mark drops events that arrive afterwards.
interface Session {
  ended: boolean;
  unlisten?: UnlistenFn;
  last: string;
  previous: string;
}

async function stopHookRecording() {
  try {
    const r = await commands.stopKestuKeysRecording();
    if (r.status === "error") console.error("Failed to stop recording:", r.error);
  } catch (e) {
    console.error("Failed to stop recording:", e);
  }
}

export function KestuKeysShortcutInput(props: ShortcutInputProps) {
  const { t } = useTranslation();
  const { binding, placeholder } = useShortcutBinding(props);
  const id = props.shortcutId;
  const [recording, setRecording] = useState(false);
  const [display, setDisplay] = useState("");
  const session = useRef<Session | null>(null);
  const box = useRef<HTMLButtonElement>(null);

  const close = (s: Session) => {
    s.ended = true;
    s.unlisten?.();
    if (session.current === s) session.current = null;
  };

  const finish = useCallback(
    async (s: Session, combination: string) => {
      close(s);
      try {
        await useSettingsStore.getState().updateBinding(id, combination);
      } catch (e) {
        console.error("Failed to change binding:", e);
        toast.error(t("settings.general.shortcut.errors.set", { error: errorText(e) }));
        if (s.previous) {
          try {
            await useSettingsStore.getState().updateBinding(id, s.previous);
          } catch (e2) {
            console.error("Failed to restore original binding:", e2);
            toast.error(t("settings.general.shortcut.errors.reset"));
          }
        }
      }
      await stopHookRecording();
      setRecording(false);
      setDisplay("");
    },
    [id, t],
  );

  const cancel = useCallback(async () => {
    const s = session.current;
    if (!s || s.ended) return;
    close(s);
    await stopHookRecording();
    if (s.previous) {
      try {
        await useSettingsStore.getState().updateBinding(id, s.previous);
      } catch (e) {
        console.error("Failed to restore original binding:", e);
        toast.error(t("settings.general.shortcut.errors.restore"));
      }
    }
    setRecording(false);
    setDisplay("");
  }, [id, t]);

  // Attached as the box turns to recording, not after the next paint: a key
  // pressed the moment it shows it records is heard.
  useLayoutEffect(() => {
    if (!recording) return;
    const onKeyDown = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      void cancel();
    };
    const onClick = (e: MouseEvent) => {
      if (box.current && e.target instanceof Node && box.current.contains(e.target)) return;
      void cancel();
    };
    window.addEventListener("keydown", onKeyDown);
    window.addEventListener("click", onClick);
    return () => {
      window.removeEventListener("keydown", onKeyDown);
      window.removeEventListener("click", onClick);
    };
  }, [recording, cancel]);

  // The row goes away mid-recording: stop the hook's recording, keep the binding.
  useEffect(
    () => () => {
      const s = session.current;
      if (s && !s.ended) {
        close(s);
        void stopHookRecording();
      }
    },
    [],
  );

  const start = async () => {
    if (session.current || !binding) return;
    const s: Session = { ended: false, last: "", previous: binding.current_binding ?? "" };
    session.current = s;
    try {
      const r = await commands.startKestuKeysRecording(id);
      if (r.status === "error") throw r.error;
    } catch (e) {
      console.error("Failed to start recording:", e);
      toast.error(t("settings.general.shortcut.errors.set", { error: errorText(e) }));
      session.current = null;
      return;
    }
    setDisplay("");
    setRecording(true);
    const unlisten = await listen<HookEvent>("kestu-keys-event", ({ payload }) => {
      if (s.ended) return;
      const text = payload?.hotkey_string ?? "";
      if (payload?.is_key_down) {
        if (!text) return;
        s.last = text;
        setDisplay(text);
      } else if (s.last) {
        void finish(s, s.last);
      }
    });
    if (s.ended) unlisten();
    else s.unlisten = unlisten;
  };

  if (placeholder) return placeholder;
  const shown = recording
    ? display
      ? formatKeyCombination(display, osKind(reportedOs()))
      : t("settings.general.shortcut.pressKeys")
    : formatKeyCombination(binding!.current_binding ?? "", osKind(reportedOs()));
  return (
    <ShortcutRow
      {...props}
      binding={binding!}
      box={<RecorderBox boxRef={box} id={id} recording={recording} shown={shown} onStart={() => void start()} />}
    />
  );
}
