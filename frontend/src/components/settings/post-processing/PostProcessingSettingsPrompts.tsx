import { useEffect, useState } from "react";
import { Trans, useTranslation } from "react-i18next";
import { SettingContainer } from "../../ui/SettingContainer";
import { Dropdown } from "../../ui/Dropdown";
import { Input } from "../../ui/Input";
import { Textarea } from "../../ui/Textarea";
import { Button } from "../../ui/Button";
import { commands } from "../../../generated/commands";
import { useSettings } from "../../../stores/settingsStore";
import { promptUpdatable } from "./providerState";

interface Prompt {
  id: string;
  name: string;
  prompt: string;
}

export function PostProcessingSettingsPrompts() {
  const { t } = useTranslation();
  const { settings, isUpdating, updateSetting, refreshSettings } = useSettings();
  const prompts = (settings?.post_process_prompts as Prompt[] | undefined) ?? [];
  const selectedId = (settings?.post_process_selected_prompt_id as string | null | undefined) ?? null;
  const selected = prompts.find((p) => p.id === selectedId);
  const [creating, setCreating] = useState(false);
  const [name, setName] = useState("");
  const [text, setText] = useState("");

  useEffect(() => {
    if (creating) return;
    setName(selected?.name ?? "");
    setText(selected?.prompt ?? "");
  }, [creating, selected?.id, selected?.name, selected?.prompt]);

  const update = async () => {
    if (!selected) return;
    try {
      const r = await commands.updatePostProcessPrompt(selected.id, name.trim(), text.trim());
      if (r.status === "error") console.error("Failed to update prompt:", r.error);
    } catch (e) {
      console.error("Failed to update prompt:", e);
    }
    await refreshSettings();
  };

  const remove = async () => {
    if (!selected) return;
    try {
      const r = await commands.deletePostProcessPrompt(selected.id);
      if (r.status === "error") console.error("Failed to delete prompt:", r.error);
    } catch (e) {
      console.error("Failed to delete prompt:", e);
    }
    await refreshSettings();
    setCreating(false);
  };

  const create = async () => {
    try {
      const r = await commands.addPostProcessPrompt(name.trim(), text.trim());
      if (r.status === "error") {
        console.error("Failed to create prompt:", r.error);
        return;
      }
      await refreshSettings();
      await updateSetting("post_process_selected_prompt_id", r.data.id);
      setCreating(false);
    } catch (e) {
      console.error("Failed to create prompt:", e);
    }
  };

  const fields = (
    <>
      <label className="flex flex-col gap-1 text-sm">
        <span>{t("settings.postProcessing.prompts.promptLabel")}</span>
        <Input
          data-testid="prompt-name"
          placeholder={t("settings.postProcessing.prompts.promptLabelPlaceholder")}
          value={name}
          onChange={(e: React.ChangeEvent<HTMLInputElement>) => setName(e.target.value)}
        />
      </label>
      <label className="flex flex-col gap-1 text-sm">
        <span>{t("settings.postProcessing.prompts.promptInstructions")}</span>
        <Textarea
          data-testid="prompt-text"
          placeholder={t("settings.postProcessing.prompts.promptInstructionsPlaceholder")}
          value={text}
          onChange={(e: React.ChangeEvent<HTMLTextAreaElement>) => setText(e.target.value)}
        />
      </label>
      <p className="text-xs opacity-70">
        <Trans i18nKey="settings.postProcessing.prompts.promptTip" components={{ code: <code /> }} />
      </p>
    </>
  );

  return (
    <SettingContainer
      title={t("settings.postProcessing.prompts.selectedPrompt.title")}
      description={t("settings.postProcessing.prompts.selectedPrompt.description")}
      descriptionMode="tooltip"
      grouped
      layout="stacked"
    >
      <div className="flex flex-col gap-3" data-testid="prompts">
        <div className="flex items-center gap-2">
          <div data-testid="prompt-select">
          <Dropdown
            options={prompts.map((p) => ({ value: p.id, label: p.name }))}
            selectedValue={selectedId}
            onSelect={(v: string) => {
              void updateSetting("post_process_selected_prompt_id", v);
              setCreating(false);
            }}
            placeholder={
              prompts.length === 0 ? t("settings.postProcessing.prompts.noPrompts") : t("settings.postProcessing.prompts.selectPrompt")
            }
            disabled={isUpdating("post_process_selected_prompt_id") || creating}
          />
          </div>
          <Button
            data-testid="prompt-create-new"
            disabled={creating}
            onClick={() => {
              setCreating(true);
              setName("");
              setText("");
            }}
          >
            {t("settings.postProcessing.prompts.createNew")}
          </Button>
        </div>
        {creating ? (
          <>
            {fields}
            <div className="flex gap-2">
              <Button data-testid="prompt-create" disabled={!name.trim() || !text.trim()} onClick={() => void create()}>
                {t("settings.postProcessing.prompts.createPrompt")}
              </Button>
              <Button
                variant="secondary"
                data-testid="prompt-cancel"
                onClick={() => {
                  setCreating(false);
                  setName(selected?.name ?? "");
                  setText(selected?.prompt ?? "");
                }}
              >
                {t("settings.postProcessing.prompts.cancel")}
              </Button>
            </div>
          </>
        ) : selected ? (
          <>
            {fields}
            <div className="flex gap-2">
              <Button data-testid="prompt-update" disabled={!promptUpdatable(name, text, selected)} onClick={() => void update()}>
                {t("settings.postProcessing.prompts.updatePrompt")}
              </Button>
              <Button
                variant="danger-ghost"
                data-testid="prompt-delete"
                disabled={prompts.length <= 1}
                onClick={() => void remove()}
              >
                {t("settings.postProcessing.prompts.deletePrompt")}
              </Button>
            </div>
          </>
        ) : (
          <div className="rounded-md bg-base-200 p-3 text-sm opacity-70">
            {prompts.length > 0
              ? t("settings.postProcessing.prompts.selectToEdit")
              : t("settings.postProcessing.prompts.createFirst")}
          </div>
        )}
      </div>
    </SettingContainer>
  );
}
