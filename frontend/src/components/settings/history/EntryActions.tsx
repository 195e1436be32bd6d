import { useTranslation } from "react-i18next";
import { Check, Copy, FolderSearch, Star, Trash2 } from "lucide-react";

export interface EntryActionsProps {
  size: number;
  saved: boolean;
  copied: boolean;
  hasRecording: boolean;
  onCopy: () => void;
  onToggleSaved: () => void;
  onReveal: () => void;
  onDelete: () => void;
}

// Copy, save, reveal and delete of one history row.
export function EntryActions({ size, saved, copied, hasRecording, onCopy, onToggleSaved, onReveal, onDelete }: EntryActionsProps) {
  const { t } = useTranslation();
  const btn = "btn btn-ghost btn-xs btn-square";
  return (
    <div className="flex items-center gap-1">
      <button type="button" className={btn} title={t("settings.history.copyToClipboard")} aria-label={t("settings.history.copyToClipboard")} onClick={onCopy} data-testid="entry-copy">
        {copied ? <Check size={size} /> : <Copy size={size} />}
      </button>
      <button
        type="button"
        className={btn}
        title={saved ? t("settings.history.unsave") : t("settings.history.save")}
        aria-label={saved ? t("settings.history.unsave") : t("settings.history.save")}
        aria-pressed={saved}
        onClick={onToggleSaved}
        data-testid="entry-save"
      >
        <Star size={size} fill={saved ? "currentColor" : "none"} />
      </button>
      {hasRecording && (
        <button type="button" className={btn} title={t("settings.history.revealInFinder")} aria-label={t("settings.history.revealInFinder")} onClick={onReveal} data-testid="entry-reveal">
          <FolderSearch size={size} />
        </button>
      )}
      <button type="button" className={`${btn} hover:text-error`} title={t("settings.history.delete")} aria-label={t("settings.history.delete")} onClick={onDelete} data-testid="entry-delete">
        <Trash2 size={size} />
      </button>
    </div>
  );
}
