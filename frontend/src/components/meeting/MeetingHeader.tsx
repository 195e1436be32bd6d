import { useTranslation } from "react-i18next";
import { Check, Circle, CircleStop, Copy, FileAudio, Loader2, Mic, MicOff, Settings, Trash2 } from "lucide-react";

export interface MeetingHeaderProps {
  isMuted: boolean;
  isMicBusy: boolean;
  onMicToggle: () => void;
  isSystemAudioActive: boolean;
  isSystemAudioBusy: boolean;
  onSystemAudioToggle: () => void;
  hasContent: boolean;
  onClear: () => void;
  onCopyAll: () => void;
  hasCopiedAll: boolean;
  onSettingsClick: () => void;
  onFileTranscriptionClick: () => void;
}

export function MeetingHeader(p: MeetingHeaderProps) {
  const { t } = useTranslation();
  const copyLabel = p.hasCopiedAll ? t("meeting.copied") : t("meeting.copyAll");
  const micLabel = p.isMuted ? t("meeting.micOn") : t("meeting.micOff");
  const systemLabel = p.isSystemAudioActive ? t("meeting.systemAudioOff") : t("meeting.systemAudioOn");
  return (
    <div
      className="flex items-center gap-2 border-b border-base-300 bg-base-100 px-3 py-2"
      data-drag-region=""
      data-testid="meeting-header"
    >
      <div className="flex items-center gap-1">
        <button
          type="button"
          className="btn btn-ghost btn-sm btn-square"
          title={t("meeting.clear")}
          aria-label={t("meeting.clear")}
          disabled={!p.hasContent}
          onClick={p.onClear}
          data-testid="meeting-clear"
        >
          <Trash2 size={16} />
        </button>
        <button
          type="button"
          className="btn btn-ghost btn-sm btn-square"
          title={copyLabel}
          aria-label={copyLabel}
          disabled={!p.hasContent}
          onClick={p.onCopyAll}
          data-testid="meeting-copy-all"
        >
          {p.hasCopiedAll ? <Check size={16} /> : <Copy size={16} />}
        </button>
        <button
          type="button"
          className="btn btn-ghost btn-sm btn-square"
          title={t("fileTranscription.title")}
          aria-label={t("fileTranscription.title")}
          data-tutorial-target="file-transcription"
          onClick={p.onFileTranscriptionClick}
        >
          <FileAudio size={16} />
        </button>
      </div>
      <div className="flex-1" data-drag-region="" />
      <div className="flex items-center gap-2">
        <div className="join">
          <button
            type="button"
            className={`btn btn-sm join-item ${p.isMuted ? "btn-ghost" : "btn-primary"}`}
            title={micLabel}
            aria-label={micLabel}
            disabled={p.isMicBusy}
            data-tutorial-target="mic-toggle"
            data-testid="meeting-mic"
            onClick={p.onMicToggle}
          >
            {p.isMicBusy ? <Loader2 size={16} className="animate-spin" /> : p.isMuted ? <MicOff size={16} /> : <Mic size={16} />}
          </button>
          <button
            type="button"
            className={`btn btn-sm join-item ${p.isSystemAudioActive ? "btn-error" : "btn-ghost"}`}
            title={systemLabel}
            aria-label={systemLabel}
            disabled={p.isSystemAudioBusy}
            data-tutorial-target="system-audio"
            data-testid="meeting-system-audio"
            onClick={p.onSystemAudioToggle}
          >
            {p.isSystemAudioBusy ? (
              <Loader2 size={16} className="animate-spin" />
            ) : p.isSystemAudioActive ? (
              <CircleStop size={16} />
            ) : (
              <Circle size={16} />
            )}
          </button>
        </div>
        <button type="button" className="btn btn-ghost btn-sm btn-square" onClick={p.onSettingsClick} aria-label={t("settings.title")}>
          <Settings size={16} />
        </button>
      </div>
    </div>
  );
}
