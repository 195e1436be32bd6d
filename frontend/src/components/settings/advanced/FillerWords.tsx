import { useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { X } from "lucide-react";
import { SettingContainer } from "../../ui/SettingContainer";
import { Input } from "../../ui/Input";
import { Button } from "../../ui/Button";
import { useSettings } from "../../../stores/settingsStore";
import { addFillerWord, removeFillerWord, sanitizeFillerWord } from "./fillerWords";

interface Props {
  descriptionMode?: "tooltip" | "inline";
  grouped?: boolean;
}

// No list stored means the built-in fillers of the interface language; an
// empty list stored means none at all.
export function FillerWords({ descriptionMode = "tooltip", grouped = false }: Props) {
  const { t } = useTranslation();
  const { settings, isUpdating, updateSetting } = useSettings();
  const [text, setText] = useState("");
  const words = Array.isArray(settings?.custom_filler_words) ? (settings.custom_filler_words as string[]) : null;
  const busy = isUpdating("custom_filler_words");

  const add = () => {
    const outcome = addFillerWord(words, text);
    if (outcome.kind === "ignored") return;
    if (outcome.kind === "duplicate") {
      toast.error(t("settings.advanced.customWords.duplicate", { word: outcome.word }));
      return;
    }
    void updateSetting("custom_filler_words", outcome.words);
    setText("");
  };

  return (
    <>
      <SettingContainer
        title={t("settings.advanced.customFillerWords.title")}
        description={t("settings.advanced.customFillerWords.description")}
        descriptionMode={descriptionMode}
        grouped={grouped}
      >
        <div className="flex items-center gap-2">
          <Input
            type="text"
            variant="compact"
            className="max-w-40"
            data-testid="filler-word-input"
            placeholder={t("settings.advanced.customFillerWords.placeholder")}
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
          <Button size="md" data-testid="filler-word-add" disabled={sanitizeFillerWord(text) === null || busy} onClick={add}>
            {t("settings.advanced.customFillerWords.add")}
          </Button>
        </div>
      </SettingContainer>
      <div className="flex flex-wrap items-center gap-1 px-4 pb-2" data-testid="filler-word-list">
        {words === null ? (
          <span className="text-xs text-base-content/60" data-testid="filler-words-builtin">
            {t("settings.advanced.customFillerWords.builtIn")}
          </span>
        ) : (
          <>
            {words.map((w, i) => (
              <Button
                key={`${w}-${i}`}
                variant="secondary"
                size="sm"
                className="inline-flex items-center gap-1"
                aria-label={t("settings.advanced.customWords.remove", { word: w })}
                data-word={w}
                disabled={busy}
                onClick={() => void updateSetting("custom_filler_words", removeFillerWord(words, w))}
              >
                <span>{w}</span>
                <X className="h-3 w-3" />
              </Button>
            ))}
            <Button
              variant="secondary"
              size="sm"
              data-testid="filler-words-reset"
              disabled={busy}
              onClick={() => void updateSetting("custom_filler_words", null)}
            >
              {t("settings.advanced.customFillerWords.reset")}
            </Button>
          </>
        )}
      </div>
    </>
  );
}
