import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { SettingContainer } from "../../ui/SettingContainer";
import { Input } from "../../ui/Input";
import { Button } from "../../ui/Button";
import { useSettings } from "../../../stores/settingsStore";
import { dialog } from "../../../bridge/plugins";

interface Props {
  descriptionMode?: "tooltip" | "inline";
  grouped?: boolean;
}

// A blank field clears the script; anything else is stored trimmed.
export function scriptPathValue(text: string): string | null {
  const path = text.trim();
  return path === "" ? null : path;
}

export function ExternalScriptPath({ descriptionMode = "tooltip", grouped = false }: Props) {
  const { t } = useTranslation();
  const { settings, isUpdating, updateSetting } = useSettings();
  const stored = typeof settings?.external_script_path === "string" ? settings.external_script_path : null;
  const [text, setText] = useState(stored ?? "");
  useEffect(() => setText(stored ?? ""), [stored]);
  const busy = isUpdating("external_script_path");

  // Stored on commit only, so that a half-typed path is never run.
  const commit = (value: string) => {
    const path = scriptPathValue(value);
    if (path !== stored) void updateSetting("external_script_path", path);
  };
  const browse = async () => {
    try {
      const chosen = await dialog.open({ title: t("settings.advanced.externalScriptPath.title") });
      if (typeof chosen === "string") {
        setText(chosen);
        commit(chosen);
      }
    } catch (e) {
      console.error("Failed to choose a script:", e);
    }
  };

  return (
    <SettingContainer
      title={t("settings.advanced.externalScriptPath.title")}
      description={t("settings.advanced.externalScriptPath.description")}
      descriptionMode={descriptionMode}
      grouped={grouped}
    >
      <div className="flex items-center gap-2">
        <Input
          type="text"
          variant="compact"
          className="max-w-56"
          data-testid="external-script-path"
          placeholder={t("settings.advanced.externalScriptPath.placeholder")}
          value={text}
          disabled={busy}
          onChange={(e: React.ChangeEvent<HTMLInputElement>) => setText(e.target.value)}
          onBlur={() => commit(text)}
          onKeyDown={(e: React.KeyboardEvent<HTMLInputElement>) => {
            if (e.key === "Enter") {
              e.preventDefault();
              commit(text);
            }
          }}
        />
        <Button size="md" variant="secondary" disabled={busy} onClick={() => void browse()}>
          {t("settings.advanced.externalScriptPath.browse")}
        </Button>
      </div>
    </SettingContainer>
  );
}
