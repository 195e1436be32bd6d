import { useTranslation } from "react-i18next";
import { Button } from "../../ui/Button";
import { useSettings } from "../../../stores/settingsStore";
import { addFillerWord, removeFillerWord, sanitizeFillerWord } from "./fillerWords";
import { WordChips, WordEntryRow } from "../WordList";

interface Props {
  descriptionMode?: "tooltip" | "inline";
  grouped?: boolean;
}

// No list stored means the built-in fillers of the interface language; an
// empty list stored means none at all.
export function FillerWords({ descriptionMode = "tooltip", grouped = false }: Props) {
  const { t } = useTranslation();
  const { settings, isUpdating, updateSetting } = useSettings();
  const words = Array.isArray(settings?.custom_filler_words) ? (settings.custom_filler_words as string[]) : null;
  const busy = isUpdating("custom_filler_words");
  return (
    <>
      <WordEntryRow
        title={t("settings.advanced.customFillerWords.title")}
        description={t("settings.advanced.customFillerWords.description")}
        placeholder={t("settings.advanced.customFillerWords.placeholder")}
        addLabel={t("settings.advanced.customFillerWords.add")}
        testIdPrefix="filler-word"
        descriptionMode={descriptionMode}
        grouped={grouped}
        busy={busy}
        canAdd={(text) => sanitizeFillerWord(text) !== null}
        add={(text) => addFillerWord(words, text)}
        store={(next) => void updateSetting("custom_filler_words", next)}
      />
      {words === null ? (
        <div className="flex flex-wrap items-center gap-1 px-4 pb-2" data-testid="filler-word-list">
          <span className="text-xs text-base-content/60" data-testid="filler-words-builtin">
            {t("settings.advanced.customFillerWords.builtIn")}
          </span>
        </div>
      ) : (
        <WordChips
          words={words}
          busy={busy}
          testId="filler-word-list"
          remove={(w) => void updateSetting("custom_filler_words", removeFillerWord(words, w))}
        >
          <Button
            variant="secondary"
            size="sm"
            data-testid="filler-words-reset"
            disabled={busy}
            onClick={() => void updateSetting("custom_filler_words", null)}
          >
            {t("settings.advanced.customFillerWords.reset")}
          </Button>
        </WordChips>
      )}
    </>
  );
}
