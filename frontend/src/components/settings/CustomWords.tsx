import { useTranslation } from "react-i18next";
import { useSettings } from "../../stores/settingsStore";
import { addCustomWord, canAddCustomWord, removeCustomWord } from "./customWords";
import { WordChips, WordEntryRow } from "./WordList";

interface Props {
  descriptionMode?: "tooltip" | "inline";
  grouped?: boolean;
}

export function CustomWords({ descriptionMode = "tooltip", grouped = false }: Props) {
  const { t } = useTranslation();
  const { settings, isUpdating, updateSetting } = useSettings();
  const words = Array.isArray(settings?.custom_words) ? (settings.custom_words as string[]) : [];
  const busy = isUpdating("custom_words");
  return (
    <>
      <WordEntryRow
        title={t("settings.advanced.customWords.title")}
        description={t("settings.advanced.customWords.description")}
        placeholder={t("settings.advanced.customWords.placeholder")}
        addLabel={t("settings.advanced.customWords.add")}
        testIdPrefix="custom-word"
        descriptionMode={descriptionMode}
        grouped={grouped}
        busy={busy}
        canAdd={canAddCustomWord}
        add={(text) => addCustomWord(words, text)}
        store={(next) => void updateSetting("custom_words", next)}
      />
      {words.length > 0 && (
        <WordChips
          words={words}
          busy={busy}
          testId="custom-word-list"
          remove={(w) => void updateSetting("custom_words", removeCustomWord(words, w))}
        />
      )}
    </>
  );
}
