import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Check, ChevronDown, ChevronRight, Copy, Pencil, Star, Trash2, Users } from "lucide-react";
import { formatHistoryDate } from "../../shared/AudioPlayer";
import { SegmentItem, type EntryCallbacks } from "./SegmentItem";
import { isGeneratedTitle, renameTarget, type MeetingSession } from "./types";
import { useCopied } from "./useCopied";

export interface SessionCallbacks extends EntryCallbacks {
  onToggleSaved: (sessionId: number) => void;
  onDelete: (sessionId: number) => void;
  // Resolves false when the rename failed.
  onRename: (sessionId: number, newTitle: string) => Promise<boolean>;
}

export function MeetingSessionItem({ session, callbacks }: { session: MeetingSession; callbacks: SessionCallbacks }) {
  const { t, i18n } = useTranslation();
  const [expanded, setExpanded] = useState(true);
  const [editing, setEditing] = useState(false);
  const generated = isGeneratedTitle(session.title);
  const date = formatHistoryDate(String(session.start_timestamp), i18n.language);
  const shown = generated ? date : session.title;
  const [title, setTitle] = useState(shown);
  const [copied, copy] = useCopied();
  const input = useRef<HTMLInputElement>(null);
  const committing = useRef(false);

  useEffect(() => {
    if (!editing) setTitle(shown);
  }, [shown, editing]);

  useEffect(() => {
    if (!editing) return;
    input.current?.focus();
    const timer = setTimeout(() => input.current?.select(), 0);
    return () => clearTimeout(timer);
  }, [editing]);

  const commit = async () => {
    if (committing.current) return;
    committing.current = true;
    const target = renameTarget(title, shown);
    if (target === null || !(await callbacks.onRename(session.id, target))) setTitle(shown);
    setEditing(false);
    committing.current = false;
  };
  const cancel = () => {
    committing.current = true;
    setTitle(shown);
    setEditing(false);
    setTimeout(() => (committing.current = false), 0);
  };

  const btn = "btn btn-ghost btn-xs btn-square";
  const count = session.segments.length;
  return (
    <div data-testid="history-session" data-id={session.id}>
      <div className="flex items-center justify-between gap-2 p-3">
        <div className="flex min-w-0 items-center gap-2">
          <button
            type="button"
            className={btn}
            aria-label={expanded ? t("settings.history.collapse") : t("settings.history.expand")}
            aria-expanded={expanded}
            onClick={() => setExpanded((e) => !e)}
          >
            {expanded ? <ChevronDown size={16} /> : <ChevronRight size={16} className="rtl:-scale-x-100" />}
          </button>
          <Users size={16} className="shrink-0 opacity-70" />
          {editing ? (
            <input
              ref={input}
              className="input input-sm"
              value={title}
              placeholder={t("settings.history.saveTitlePlaceholder")}
              onChange={(e) => setTitle(e.target.value)}
              onBlur={() => void commit()}
              onKeyDown={(e) => {
                if (e.key === "Enter") {
                  e.preventDefault();
                  void commit();
                } else if (e.key === "Escape") {
                  e.preventDefault();
                  cancel();
                }
              }}
              data-testid="session-title-input"
            />
          ) : (
            <button
              type="button"
              className="flex min-w-0 items-center gap-1 truncate text-sm font-medium"
              title={t("settings.history.editTitle")}
              onClick={() => setEditing(true)}
              data-testid="session-title"
            >
              <span className="truncate">{title}</span>
              <Pencil size={12} className="shrink-0 opacity-60" />
            </button>
          )}
          {!generated && <span className="shrink-0 text-xs opacity-60" data-testid="session-date">{date}</span>}
          <span className="shrink-0 text-xs opacity-60">
            ({count} {t("settings.history.segments", { count })})
          </span>
        </div>
        <div className="flex items-center gap-1">
          <button
            type="button"
            className={btn}
            title={t("settings.history.copyAll")}
            aria-label={t("settings.history.copyAll")}
            onClick={() => void copy(session.segments.map((s) => s.transcription_text).join("\n"))}
          >
            {copied ? <Check size={16} /> : <Copy size={16} />}
          </button>
          <button
            type="button"
            className={btn}
            title={session.saved ? t("settings.history.unsave") : t("settings.history.save")}
            aria-label={session.saved ? t("settings.history.unsave") : t("settings.history.save")}
            aria-pressed={session.saved}
            onClick={() => callbacks.onToggleSaved(session.id)}
          >
            <Star size={16} fill={session.saved ? "currentColor" : "none"} />
          </button>
          <button
            type="button"
            className={`${btn} hover:text-error`}
            title={t("settings.history.deleteSession")}
            aria-label={t("settings.history.deleteSession")}
            onClick={() => callbacks.onDelete(session.id)}
            data-testid="session-delete"
          >
            <Trash2 size={16} />
          </button>
        </div>
      </div>
      {expanded && (
        <div className="divide-y divide-base-300 border-t border-base-300">
          {session.segments.map((s) => (
            <SegmentItem key={s.id} segment={s} callbacks={callbacks} />
          ))}
        </div>
      )}
    </div>
  );
}
