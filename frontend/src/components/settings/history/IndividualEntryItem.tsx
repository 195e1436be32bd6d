import { useTranslation } from "react-i18next";
import { AudioPlayer, formatHistoryDate } from "../../shared/AudioPlayer";
import { EntryActions } from "./EntryActions";
import type { EntryCallbacks } from "./SegmentItem";
import type { HistoryEntry } from "./types";
import { useCopied } from "./useCopied";

export function IndividualEntryItem({ entry, callbacks }: { entry: HistoryEntry; callbacks: EntryCallbacks }) {
  const { i18n } = useTranslation();
  const [copied, copy] = useCopied();
  return (
    <div className="flex flex-col gap-2 p-3" data-testid="history-entry" data-id={entry.id}>
      <div className="flex items-center justify-between gap-2">
        <span className="text-sm font-medium">{formatHistoryDate(String(entry.timestamp), i18n.language)}</span>
        <EntryActions
          size={16}
          saved={entry.saved}
          copied={copied}
          hasRecording={Boolean(entry.file_name)}
          onCopy={() => void copy(entry.transcription_text)}
          onToggleSaved={() => callbacks.onToggleEntrySaved(entry.id)}
          onReveal={() => callbacks.onRevealEntry(entry.file_name)}
          onDelete={() => callbacks.onDeleteEntry(entry.id)}
        />
      </div>
      <p className="select-text text-sm italic" data-testid="entry-text">
        {entry.transcription_text}
      </p>
      <AudioPlayer className="w-full" onLoadRequest={() => callbacks.getAudioUrl(entry.file_name)} />
    </div>
  );
}
