// One shortcut binding row; the recorder follows the keyboard implementation.
import { useSettingsStore } from "../../stores/settingsStore";
import { GlobalShortcutInput } from "./GlobalShortcutInput";
import { KestuKeysShortcutInput } from "./KestuKeysShortcutInput";

export interface ShortcutInputProps {
  shortcutId: string;
  descriptionMode?: "tooltip" | "inline";
  grouped?: boolean;
  disabled?: boolean;
}

export function ShortcutInput(props: ShortcutInputProps) {
  const implementation = useSettingsStore((s) => s.settings?.keyboard_implementation);
  return implementation === "kestu_keys" ? <KestuKeysShortcutInput {...props} /> : <GlobalShortcutInput {...props} />;
}
