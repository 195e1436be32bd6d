import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Check, Copy, MessageSquare } from "lucide-react";
import { TypingDots } from "../TypingDots";
import { showsTypingBubble, visibleEntries, type TranscriptGroup, type VoiceActivity } from "./transcript";

export interface TranscriptionListProps {
  transcriptions: TranscriptGroup[];
  voiceActivity: VoiceActivity;
}

const COPIED_MS = 2000;

export function TranscriptionList({ transcriptions, voiceActivity }: TranscriptionListProps) {
  const { t, i18n } = useTranslation();
  const [copiedKey, setCopiedKey] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);

  const anyActive = voiceActivity.user.isActive || voiceActivity.system.isActive;
  if (transcriptions.length === 0 && !anyActive) {
    return (
      <div className="flex min-h-[50vh] flex-col items-center justify-center gap-2 text-center opacity-60" data-testid="meeting-empty">
        <MessageSquare size={64} className="opacity-20" />
        <p>{t("meeting.emptyState.micPrompt")}</p>
        <p>{t("meeting.emptyState.recordingPrompt")}</p>
      </div>
    );
  }

  const timeFormat = new Intl.DateTimeFormat(i18n.language, { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" });
  const copy = async (key: string, text: string) => {
    try {
      await navigator.clipboard.writeText(text);
      setCopiedKey(key);
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopiedKey(null), COPIED_MS);
    } catch {
      // Not reported.
    }
  };

  return (
    <div className="flex flex-col gap-1 p-3" data-testid="meeting-transcript">
      {visibleEntries(transcriptions).map(({ group, message, showsTime }) => {
        const copied = copiedKey === group.sessionKey;
        const label = copied ? t("meeting.copied") : t("meeting.copyMessage");
        return (
          <div key={group.sessionKey}>
            {showsTime && (
              <div className="my-1 text-center text-[11px] font-medium opacity-45" data-testid="meeting-time">
                {timeFormat.format(new Date(message.timestamp))}
              </div>
            )}
            <div
              className={`group chat transcription-slide-in ${group.source === "user" ? "chat-end" : "chat-start"}`}
              data-source={group.source}
              data-final={message.isFinal ? "true" : "false"}
              data-testid="meeting-entry"
            >
              <div className={`chat-bubble text-base ${message.isFinal ? "" : "opacity-70"}`}>
                <span data-testid="meeting-text">{message.text}</span>
                {!message.isFinal && <TypingDots inline className="ms-1" />}
              </div>
              <div className="chat-footer">
                <button
                  type="button"
                  className="btn btn-circle btn-ghost btn-xs opacity-0 pointer-events-none group-hover:opacity-100 group-hover:pointer-events-auto group-focus-within:opacity-100 group-focus-within:pointer-events-auto focus:opacity-100 focus:pointer-events-auto"
                  title={label}
                  aria-label={label}
                  onClick={() => void copy(group.sessionKey, message.text)}
                >
                  {copied ? <Check size={12} /> : <Copy size={12} />}
                </button>
              </div>
            </div>
          </div>
        );
      })}
      {showsTypingBubble(transcriptions, voiceActivity, "user") && (
        <div className="chat chat-end" data-testid="meeting-typing-user">
          <div className="chat-bubble opacity-70">
            <TypingDots />
          </div>
        </div>
      )}
      {showsTypingBubble(transcriptions, voiceActivity, "system") && (
        <div className="chat chat-start" data-testid="meeting-typing-system">
          <div className="chat-bubble opacity-70">
            <TypingDots />
          </div>
        </div>
      )}
    </div>
  );
}
