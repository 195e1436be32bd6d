import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { FolderOpen } from "lucide-react";
import { commands } from "../../../generated/commands";
import { Alert } from "../../ui/Alert";
import { Button } from "../../ui/Button";
import { recordingUrl } from "../../shared/recordingUrl";
import { openRecordingsFolder, revealRecording } from "../../shared/revealFile";
import { useBackendEvent } from "../../../lib/useBackendEvent";
import { IndividualEntryItem } from "./IndividualEntryItem";
import { MeetingSessionItem, type SessionCallbacks } from "./MeetingSessionItem";
import { individualsOf, meetingsOf, type HistoryItem } from "./types";

type Tab = "meetings" | "individual";

// A failure is an error result or a thrown exception alike.
async function attempt(call: () => Promise<{ status: "ok" | "error"; error?: string }>, failure: string): Promise<boolean> {
  try {
    const r = await call();
    if (r.status === "error") {
      console.error(failure, r.error);
      return false;
    }
    return true;
  } catch (e) {
    console.error(failure, e);
    return false;
  }
}

export function HistorySettings() {
  const { t } = useTranslation();
  const [items, setItems] = useState<HistoryItem[]>([]);
  const [loading, setLoading] = useState(true);
  const [tab, setTab] = useState<Tab>("meetings");
  const [deleteFailed, setDeleteFailed] = useState(false);
  // Why the back end cannot keep a history (a read-only data folder, a locked
  // database); dictation works without it.
  const [unavailable, setUnavailable] = useState<string | null>(null);
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );

  // The back end owns the history: every change reloads the whole list.
  const firstLoad = useRef(true);
  const load = useCallback(async () => {
    try {
      const r = await commands.getHistoryItems();
      if (!mounted.current) return;
      setUnavailable(r.status === "error" ? r.error : null);
      if (r.status === "ok") {
        const loaded = r.data as unknown as HistoryItem[];
        setItems(loaded);
        // Opening on an empty Meetings tab hides every dictation: the first
        // list decides, later reloads leave the user's tab alone.
        if (firstLoad.current && meetingsOf(loaded).length === 0 && individualsOf(loaded).length > 0) setTab("individual");
        firstLoad.current = false;
      } else console.error("Failed to load history items:", r.error);
    } catch (e) {
      console.error("Failed to load history items:", e);
    }
    if (mounted.current) setLoading(false);
  }, []);

  useEffect(() => {
    void load();
  }, [load]);
  useBackendEvent<null>("history-updated", () => void load());

  const meetings = useMemo(() => meetingsOf(items), [items]);
  const individuals = useMemo(() => individualsOf(items), [items]);

  const deleted = (ok: boolean) => setDeleteFailed(!ok);
  const callbacks: SessionCallbacks = {
    getAudioUrl: recordingUrl,
    onToggleEntrySaved: (id) => void attempt(() => commands.toggleHistoryEntrySaved(id), "Failed to toggle saved status:"),
    onRevealEntry: (fileName) => void revealRecording(t, fileName),
    onDeleteEntry: async (id) => {
      const ok = await attempt(() => commands.deleteHistoryEntry(id), "Failed to delete audio entry:");
      if (!ok) console.error("Failed to delete entry:", id);
      deleted(ok);
    },
    onToggleSaved: (sessionId) =>
      void attempt(() => commands.toggleMeetingSessionSaved(sessionId), "Failed to toggle meeting session saved:"),
    onDelete: async (sessionId) => deleted(await attempt(() => commands.deleteMeetingSession(sessionId), "Failed to delete meeting session:")),
    onRename: (sessionId, newTitle) =>
      attempt(() => commands.renameMeetingSession(sessionId, newTitle), "Failed to rename meeting session:"),
  };

  const openFolder = () => void openRecordingsFolder(t);

  const header = (
    <div className="flex items-center justify-between">
      <h2 className="text-xs font-medium uppercase tracking-wide opacity-70">{t("settings.history.title")}</h2>
      <Button
        variant="secondary"
        size="sm"
        title={t("settings.history.openFolder")}
        onClick={openFolder}
        data-testid="history-open-folder"
      >
        <FolderOpen size={14} />
        {t("settings.history.openFolder")}
      </Button>
    </div>
  );

  if (loading) {
    return (
      <div className="flex flex-col gap-3" data-testid="history-page">
        {header}
        <div className="rounded-box border border-base-300 p-4 text-sm opacity-70">{t("settings.history.loading")}</div>
      </div>
    );
  }

  const list = tab === "meetings" ? meetings : individuals;
  return (
    <div className="flex flex-col gap-3" data-testid="history-page">
      {header}
      {unavailable && (
        <div data-testid="history-unavailable">
          {/* The back end's reason is isolated, so that a path in it keeps its order in a right-to-left sentence. */}
          <Alert variant="warning">{t("settings.history.unavailable", { error: `\u2068${unavailable}\u2069` })}</Alert>
        </div>
      )}
      {deleteFailed && (
        <div data-testid="history-delete-error">
          <Alert variant="error">{t("settings.history.deleteError")}</Alert>
        </div>
      )}
      <div role="tablist" className="flex gap-4 border-b border-base-300 text-sm">
        {(
          [
            ["meetings", t("settings.history.tabMeetings"), meetings.length],
            ["individual", t("settings.history.tabIndividual"), individuals.length],
          ] as const
        ).map(([id, label, count]) => (
          <button
            key={id}
            type="button"
            role="tab"
            aria-selected={tab === id}
            className={`-mb-px border-b-2 px-1 pb-2 ${tab === id ? "border-primary font-medium" : "border-transparent opacity-70"}`}
            onClick={() => setTab(id)}
            data-testid={`history-tab-${id}`}
          >
            {label} ({count})
          </button>
        ))}
      </div>
      <div className="divide-y divide-base-300 rounded-box border border-base-300" data-testid="history-list">
        {list.length === 0 ? (
          <p className="p-4 text-sm opacity-70">{t("settings.history.empty")}</p>
        ) : tab === "meetings" ? (
          meetings.map((s) => <MeetingSessionItem key={`m-${s.id}`} session={s} callbacks={callbacks} />)
        ) : (
          individuals.map((e) => <IndividualEntryItem key={`i-${e.id}`} entry={e} callbacks={callbacks} />)
        )}
      </div>
    </div>
  );
}
