import { useTranslation } from "react-i18next";
import { AudioPlayer, formatHistoryDate } from "../../shared/AudioPlayer";
import { EntryActions } from "./EntryActions";
import { segmentSource, type HistoryEntry } from "./types";
import { useCopied } from "./useCopied";

export interface EntryCallbacks {
  getAudioUrl: (fileName: string) => Promise<string | null>;
  onToggleEntrySaved: (id: number) => void;
  onRevealEntry: (fileName: string) => void;
  onDeleteEntry: (id: number) => void;
}

export function SegmentItem({ segment, callbacks }: { segment: HistoryEntry; callbacks: EntryCallbacks }) {
  const { t, i18n } = useTranslation();
  const [copied, copy] = useCopied();
  const source = segmentSource(segment.title);
  // The stored title names the source in English.
  const badge =
    source === "Mic" ? t("settings.history.sourceMic") : source === "System Audio" ? t("settings.history.sourceSystemAudio") : source;
  return (
    <div className="flex flex-col gap-1 py-2 ps-8 pe-3" data-testid="history-segment" data-id={segment.id}>
      <div className="flex items-center justify-between gap-2">
        <div className="flex items-center gap-2">
          <span className="text-xs opacity-60">{formatHistoryDate(String(segment.timestamp), i18n.language)}</span>
          {badge && <span className="badge badge-xs badge-ghost" data-testid="segment-source">{badge}</span>}
        </div>
        <EntryActions
          size={14}
          saved={segment.saved}
          copied={copied}
          hasRecording={Boolean(segment.file_name)}
          onCopy={() => void copy(segment.transcription_text)}
          onToggleSaved={() => callbacks.onToggleEntrySaved(segment.id)}
          onReveal={() => callbacks.onRevealEntry(segment.file_name)}
          onDelete={() => callbacks.onDeleteEntry(segment.id)}
        />
      </div>
      <p className="select-text text-sm italic">{segment.transcription_text}</p>
      <AudioPlayer className="w-full" onLoadRequest={() => callbacks.getAudioUrl(segment.file_name)} />
    </div>
  );
}
