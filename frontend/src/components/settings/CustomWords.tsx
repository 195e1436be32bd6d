import { useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { X } from "lucide-react";
import { SettingContainer } from "../ui/SettingContainer";
import { Input } from "../ui/Input";
import { Button } from "../ui/Button";
import { useSettings } from "../../stores/settingsStore";
import { addCustomWord, canAddCustomWord, removeCustomWord } from "./customWords";

interface Props {
  descriptionMode?: "tooltip" | "inline";
  grouped?: boolean;
}

export function CustomWords({ descriptionMode = "tooltip", grouped = false }: Props) {
  const { t } = useTranslation();
  const { settings, isUpdating, updateSetting } = useSettings();
  const [text, setText] = useState("");
  const words = Array.isArray(settings?.custom_words) ? (settings.custom_words as string[]) : [];
  const busy = isUpdating("custom_words");

  const add = () => {
    const outcome = addCustomWord(words, text);
    if (outcome.kind === "ignored") return;
    if (outcome.kind === "duplicate") {
      toast.error(t("settings.advanced.customWords.duplicate", { word: outcome.word }));
      return;
    }
    void updateSetting("custom_words", outcome.words);
    setText("");
  };

  return (
    <>
      <SettingContainer
        title={t("settings.advanced.customWords.title")}
        description={t("settings.advanced.customWords.description")}
        descriptionMode={descriptionMode}
        grouped={grouped}
      >
        <div className="flex items-center gap-2">
          <Input
            type="text"
            variant="compact"
            className="max-w-40"
            data-testid="custom-word-input"
            placeholder={t("settings.advanced.customWords.placeholder")}
            value={text}
            disabled={busy}
            onChange={(e: React.ChangeEvent<HTMLInputElement>) => setText(e.target.value)}
            onKeyDown={(e: React.KeyboardEvent<HTMLInputElement>) => {
              if (e.key === "Enter") {
                e.preventDefault();
                add();
              }
            }}
          />
          <Button size="md" data-testid="custom-word-add" disabled={!canAddCustomWord(text) || busy} onClick={add}>
            {t("settings.advanced.customWords.add")}
          </Button>
        </div>
      </SettingContainer>
      {words.length > 0 && (
        <div className="flex flex-wrap gap-1 px-4 pb-2" data-testid="custom-word-list">
          {words.map((w, i) => (
            <Button
              key={`${w}-${i}`}
              variant="secondary"
              size="sm"
              className="inline-flex items-center gap-1"
              aria-label={t("settings.advanced.customWords.remove", { word: w })}
              data-word={w}
              disabled={busy}
              onClick={() => void updateSetting("custom_words", removeCustomWord(words, w))}
            >
              <span>{w}</span>
              <X className="h-3 w-3" />
            </Button>
          ))}
        </div>
      )}
    </>
  );
}
