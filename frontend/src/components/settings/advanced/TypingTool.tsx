import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { SettingContainer } from "../../ui/SettingContainer";
import { Dropdown } from "../../ui/Dropdown";
import { useSettings } from "../../../stores/settingsStore";
import { commands } from "../../../generated/commands";

interface Props {
  descriptionMode?: "tooltip" | "inline";
  grouped?: boolean;
}

// The typing programs installed here; a stored tool that has gone since stays
// listed so that the drop-down still shows the stored choice.
export function typingToolChoices(found: readonly string[], stored: string): string[] {
  const tools = ["auto", ...found.filter((f) => f !== "auto")];
  if (!tools.includes(stored)) tools.push(stored);
  return tools;
}

export function TypingTool({ descriptionMode = "tooltip", grouped = false }: Props) {
  const { t } = useTranslation();
  const { settings, isUpdating, updateSetting } = useSettings();
  const [found, setFound] = useState<string[]>([]);
  useEffect(() => {
    let live = true;
    commands
      .getAvailableTypingTools()
      .then((tools) => live && setFound(tools))
      .catch((e: unknown) => console.error("Failed to list typing tools:", e));
    return () => {
      live = false;
    };
  }, []);
  const stored = typeof settings?.typing_tool === "string" ? settings.typing_tool : "auto";
  // Program names are shown as they are; only the automatic choice is a text.
  const options = typingToolChoices(found, stored).map((tool) => ({
    value: tool,
    label: tool === "auto" ? t("settings.advanced.typingTool.auto") : tool,
  }));
  return (
    <SettingContainer
      title={t("settings.advanced.typingTool.title")}
      description={t("settings.advanced.typingTool.description")}
      descriptionMode={descriptionMode}
      grouped={grouped}
    >
      <div data-testid="choice-typing_tool">
        <Dropdown
          options={options}
          selectedValue={stored}
          onSelect={(v: string) => void updateSetting("typing_tool", v)}
          disabled={isUpdating("typing_tool")}
        />
      </div>
    </SettingContainer>
  );
}
