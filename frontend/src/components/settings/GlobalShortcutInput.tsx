// Records a combination from this page's own key events while the binding
// is suspended in the back end (the desktop's global-shortcut service).
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { commands } from "../../generated/commands";
import { type as reportedOs } from "../../bridge/os";
import { useSettingsStore } from "../../stores/settingsStore";
import { KeyRecording, formatKeyCombination, getKeyName, normalizeKey, osKind } from "./shortcutKeys";
import { ShortcutRow, errorText, useShortcutBinding, RecorderBox } from "./ShortcutRow";
import type { ShortcutInputProps } from "./ShortcutInput";

async function resume(id: string) {
  try {
    const r = await commands.resumeBinding(id);
    if (r.status === "error") console.error("Failed to resume binding:", r.error);
  } catch (e) {
    console.error("Failed to resume binding:", e);
  }
}

export function GlobalShortcutInput(props: ShortcutInputProps) {
  const { t } = useTranslation();
  const { binding, placeholder } = useShortcutBinding(props);
  const id = props.shortcutId;
  const [recording, setRecording] = useState(false);
  const [shownKeys, setShownKeys] = useState<string[]>([]);
  const keys = useRef(new KeyRecording());
  const previous = useRef("");
  const box = useRef<HTMLButtonElement>(null);
  // Set while a commit or cancel runs its commands, so that a second event
  // does not finish the same recording twice.
  const finishing = useRef(false);
  const recordingNow = useRef(false);

  const end = useCallback(() => {
    keys.current.clear();
    previous.current = "";
    recordingNow.current = false;
    finishing.current = false;
    setShownKeys([]);
    setRecording(false);
  }, []);

  const cancel = useCallback(async () => {
    if (!recordingNow.current || finishing.current) return;
    finishing.current = true;
    const before = previous.current;
    if (before) {
      try {
        await useSettingsStore.getState().updateBinding(id, before);
      } catch (e) {
        console.error("Failed to restore original binding:", e);
        toast.error(t("settings.general.shortcut.errors.restore"));
      }
    } else {
      await resume(id);
    }
    end();
  }, [id, end, t]);

  const commit = useCallback(
    async (combination: string) => {
      const store = useSettingsStore.getState();
      if (!store.settings?.bindings?.[id]) return;
      finishing.current = true;
      const before = previous.current;
      try {
        await store.updateBinding(id, combination);
      } catch (e) {
        console.error("Failed to change binding:", e);
        toast.error(t("settings.general.shortcut.errors.set", { error: errorText(e) }));
        if (before) {
          try {
            await useSettingsStore.getState().updateBinding(id, before);
          } catch (e2) {
            console.error("Failed to restore original binding:", e2);
            toast.error(t("settings.general.shortcut.errors.reset"));
          }
        }
      }
      end();
    },
    [id, end, t],
  );

  // Attached as the box turns to recording, not after the next paint: a key
  // pressed the moment it shows it records is heard.
  useLayoutEffect(() => {
    if (!recording) return;
    const os = osKind(reportedOs());
    const onKeyDown = (e: KeyboardEvent) => {
      if (e.repeat || finishing.current) return;
      if (e.key === "Escape" || e.code === "Escape") {
        e.preventDefault();
        void cancel();
        return;
      }
      e.preventDefault();
      keys.current.press(normalizeKey(getKeyName(e, os)));
      setShownKeys([...keys.current.recorded]);
    };
    const onKeyUp = (e: KeyboardEvent) => {
      if (finishing.current) return;
      e.preventDefault();
      const combination = keys.current.release(normalizeKey(getKeyName(e, os)));
      if (combination !== null) void commit(combination);
    };
    const onClick = (e: MouseEvent) => {
      if (box.current && e.target instanceof Node && box.current.contains(e.target)) return;
      void cancel();
    };
    // A hidden window or a focus moved elsewhere never sees the key-up that
    // would end the recording: give the binding back instead of leaving it
    // suspended.
    const onBlur = () => void cancel();
    window.addEventListener("keydown", onKeyDown);
    window.addEventListener("keyup", onKeyUp);
    window.addEventListener("click", onClick);
    window.addEventListener("blur", onBlur);
    return () => {
      window.removeEventListener("keydown", onKeyDown);
      window.removeEventListener("keyup", onKeyUp);
      window.removeEventListener("click", onClick);
      window.removeEventListener("blur", onBlur);
    };
  }, [recording, cancel, commit]);

  // Leaving the section mid-recording: the binding is registered again.
  useEffect(
    () => () => {
      if (recordingNow.current && !finishing.current) void resume(id);
      recordingNow.current = false;
    },
    [id],
  );

  const start = async () => {
    if (recordingNow.current || !binding) return;
    recordingNow.current = true;
    try {
      const r = await commands.suspendBinding(id);
      if (r.status === "error") console.error("Failed to suspend binding:", r.error);
    } catch (e) {
      console.error("Failed to suspend binding:", e);
    }
    previous.current = binding.current_binding ?? "";
    keys.current.clear();
    setShownKeys([]);
    setRecording(true);
  };

  if (placeholder) return placeholder;
  const shown = recording
    ? shownKeys.length
      ? formatKeyCombination(shownKeys.join("+"), osKind(reportedOs()))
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
