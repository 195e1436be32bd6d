import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { ArrowLeft, BookmarkPlus, Check, Copy, FileAudio, FolderSearch, Loader2, Settings, Star, Trash2, Upload } from "lucide-react";
import { convertFileSrc } from "../bridge/core";
import { currentWindow, dialog, fs, opener } from "../bridge/plugins";
import { commands, type TranscriptionSegment } from "../generated/commands";
import { AudioPlayer, formatHistoryDate, type SeekRequest } from "../components/shared/AudioPlayer";
import { FileTranscriptionSegments } from "../components/shared/FileTranscriptionSegments";
import { recordingUrl } from "../components/shared/recordingUrl";
import { revealRecording } from "../components/shared/revealFile";
import { useBackendEvent } from "../lib/useBackendEvent";
import { startDragOnBackground } from "../components/meeting/dragRegion";
import type { HistoryEntry } from "../components/settings/history/types";
import { useCopied } from "../components/settings/history/useCopied";
import {
  ACCEPTED_EXTENSIONS,
  fileEntryName,
  fileNameOf,
  isAcceptedFile,
  isTooLarge,
  isVideoFile,
  joinSegments,
  LatestRequest,
  MAX_FILE_SIZE_TEXT,
  type TimedSegment,
} from "./fileTranscription";

type UploadState =
  | { status: "idle" }
  | { status: "processing"; fileName: string; uploadStage?: string }
  | { status: "done"; fileName: string; filePath: string; segments: TranscriptionSegment[] }
  | { status: "error"; error: string };

export interface FileTranscriptionProps {
  onClose: () => void;
  onSettingsClick: () => void;
}

// Files dragged onto the window; a drop also lets this window read exactly
// the dropped paths.
function useFileDrops(handlers: { over: () => void; leave: () => void; drop: (paths: string[]) => void }) {
  const latest = useRef(handlers);
  latest.current = handlers;
  useEffect(() => {
    let gone = false;
    let off: (() => void) | undefined;
    currentWindow
      .onDragDropEvent(({ payload }) => {
        if (payload.type === "drop") latest.current.drop(payload.paths);
        else if (payload.type === "leave") latest.current.leave();
        else latest.current.over();
      })
      .then(
        (fn) => (gone ? fn() : (off = fn)),
        (e) => console.error("Failed to listen to file drops:", e),
      );
    return () => {
      gone = true;
      off?.();
    };
  }, []);
}

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

// Toasts of this page rise from the bottom: at the top they would cover the
// result's header with its file name, Copy and Save.
const TOAST = { position: "bottom-center" } as const;

export function FileTranscription({ onClose, onSettingsClick }: FileTranscriptionProps) {
  const { t, i18n } = useTranslation();
  const [state, setState] = useState<UploadState>({ status: "idle" });
  const [dragOver, setDragOver] = useState(false);
  const [savedToHistory, setSavedToHistory] = useState(false);
  const [seek, setSeek] = useState<SeekRequest | null>(null);
  const [history, setHistory] = useState<HistoryEntry[]>([]);
  const [openedId, setOpenedId] = useState<number | null>(null);
  const [resultCopied, copyResult] = useCopied();
  const [entryCopied, copyEntry] = useCopied();
  const requests = useRef(new LatestRequest());
  const stateRef = useRef(state);
  stateRef.current = state;
  // Work nobody waits for any more is stopped in the back end too: a long
  // file keeps the engine or the service busy for minutes.
  const stopRunning = useCallback(() => {
    if (stateRef.current.status !== "processing") return;
    commands.cancelFileTranscription().catch((e) => console.error("Failed to cancel the file transcription:", e));
  }, []);
  useEffect(
    () => () => {
      requests.current.invalidate();
      stopRunning();
    },
    [stopRunning],
  );

  const loadHistory = useCallback(async () => {
    try {
      const r = await commands.getHistoryItems();
      if (r.status === "error") return console.error("Failed to load file history:", r.error);
      const items = r.data as unknown as (HistoryEntry & { type?: string })[];
      setHistory(items.filter((i) => i.type === "individual" && typeof i.title === "string" && i.title.startsWith("File:")));
    } catch (e) {
      console.error("Failed to load file history:", e);
    }
  }, []);
  useEffect(() => void loadHistory(), [loadHistory]);
  useBackendEvent<null>("history-updated", () => void loadHistory());

  useBackendEvent<{ stage?: string }>("file-transcription-progress", (p) => {
    setState((s) => (s.status === "processing" ? { ...s, uploadStage: p?.stage } : s));
  });

  const fail = (ticket: number, error: string) => {
    if (!requests.current.isLatest(ticket)) return;
    setState({ status: "error", error });
    toast.error(error, TOAST);
  };

  const startFrom = useCallback(
    async (path: string) => {
      setOpenedId(null);
      setSeek(null);
      const ticket = requests.current.begin();
      const fileName = fileNameOf(path);
      if (!isAcceptedFile(fileName)) return fail(ticket, t("fileTranscription.unsupportedFileType", { fileName }));
      try {
        const info = await fs.stat(path);
        if (isTooLarge(info.size)) {
          return fail(ticket, t("fileTranscription.maxFileSizeExceeded", { fileName, maxSize: MAX_FILE_SIZE_TEXT }));
        }
      } catch (e) {
        return fail(ticket, errorText(e));
      }
      if (!requests.current.isLatest(ticket)) return;
      setState({ status: "processing", fileName });
      setSavedToHistory(false);
      try {
        const r = await commands.transcribeAudioFile(path);
        if (r.status === "error") return fail(ticket, r.error);
        // A newer file took over meanwhile: this result is no longer wanted.
        if (!requests.current.isLatest(ticket)) return;
        setState({ status: "done", fileName, filePath: path, segments: r.data });
      } catch (e) {
        fail(ticket, errorText(e));
      }
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [t],
  );

  useFileDrops({
    over: () => setDragOver(true),
    leave: () => setDragOver(false),
    drop: (paths) => {
      setDragOver(false);
      if (paths.length > 0) void startFrom(paths[0]);
    },
  });

  const browse = async () => {
    try {
      const chosen = await dialog.open({
        title: t("fileTranscription.title"),
        multiple: false,
        filters: [{ name: t("fileTranscription.audioVideoFiles"), extensions: [...ACCEPTED_EXTENSIONS] }],
      });
      const path = Array.isArray(chosen) ? chosen[0] : chosen;
      if (path) await startFrom(path);
    } catch (e) {
      console.error("Failed to open file dialog:", e);
    }
  };

  const reset = () => {
    stopRunning();
    requests.current.invalidate();
    setOpenedId(null);
    setState({ status: "idle" });
    setSavedToHistory(false);
    setSeek(null);
  };

  // With the empty drop zone already shown there is nothing to leave: the
  // user wants a file, so the chooser opens.
  const newUpload = () => {
    if (stateRef.current.status === "idle" && openedId === null) void browse();
    else reset();
  };

  const seekTo = (s: TimedSegment) => {
    if (typeof s.start_time_sec !== "number") return;
    setSeek((prev) => ({ seconds: s.start_time_sec as number, nonce: (prev?.nonce ?? 0) + 1, autoplay: true }));
  };

  const save = async (done: Extract<UploadState, { status: "done" }>) => {
    try {
      const r = await commands.saveFileTranscriptionToHistory(done.filePath, done.fileName, joinSegments(done.segments), done.segments);
      if (r.status === "error") throw new Error(r.error);
      setSavedToHistory(true);
      toast.success(t("fileTranscription.savedToHistory"), TOAST);
    } catch (e) {
      console.error("Failed to save to history:", e);
      toast.error(t("fileTranscription.saveToHistoryError"), TOAST);
    }
  };

  const opened = useMemo(() => history.find((h) => h.id === openedId), [history, openedId]);

  const playerLabels = {
    unsupportedLabel: t("fileTranscription.playbackUnsupported"),
    openFileLabel: t("fileTranscription.openFile"),
  };

  const processingText = (s: Extract<UploadState, { status: "processing" }>) => {
    switch (s.uploadStage) {
      case "presigning":
        return t("fileTranscription.stagePresigning", "Getting upload URL…");
      case "uploading":
        return t("fileTranscription.stageUploading", "Uploading file…");
      case "processing":
        return t("fileTranscription.stageProcessing", "Processing transcript…");
      default:
        return t("fileTranscription.processing", { fileName: s.fileName });
    }
  };

  const openedView = (entry: HistoryEntry) => {
    const lines = entry.transcription_text.split("\n");
    return (
      <div className="flex flex-col gap-3" data-testid="file-entry">
        <div className="flex items-center justify-between gap-2">
          <div className="min-w-0">
            <div className="truncate font-medium">{fileEntryName(entry.title)}</div>
            <div className="text-xs opacity-60">{formatHistoryDate(String(entry.timestamp), i18n.language)}</div>
          </div>
          <div className="flex items-center gap-1">
            <button type="button" className="btn btn-ghost btn-xs btn-square" title={t("settings.history.copyToClipboard")} onClick={() => void copyEntry(entry.transcription_text)}>
              {entryCopied ? <Check size={16} /> : <Copy size={16} />}
            </button>
            <button
              type="button"
              className="btn btn-ghost btn-xs btn-square"
              title={entry.saved ? t("settings.history.unsave") : t("settings.history.save")}
              aria-pressed={entry.saved}
              onClick={() => void commands.toggleHistoryEntrySaved(entry.id).catch((e) => console.error("Failed to toggle saved status:", e))}
            >
              <Star size={16} fill={entry.saved ? "currentColor" : "none"} />
            </button>
            {entry.file_name && (
              <button
                type="button"
                className="btn btn-ghost btn-xs btn-square"
                title={t("settings.history.revealInFinder")}
                onClick={() => void revealRecording(t, entry.file_name)}
              >
                <FolderSearch size={16} />
              </button>
            )}
            <button
              type="button"
              className="btn btn-ghost btn-xs btn-square hover:text-error"
              title={t("settings.history.delete")}
              data-testid="file-entry-delete"
              onClick={async () => {
                try {
                  const r = await commands.deleteHistoryEntry(entry.id);
                  if (r.status === "error") console.error("Failed to delete entry:", r.error);
                } catch (e) {
                  console.error("Failed to delete entry:", e);
                }
                setOpenedId((id) => (id === entry.id ? null : id));
              }}
            >
              <Trash2 size={16} />
            </button>
          </div>
        </div>
        <AudioPlayer
          key={entry.id}
          onLoadRequest={() => recordingUrl(entry.file_name)}
          isVideo={isVideoFile(entry.file_name)}
          onOpenFile={() => void revealRecording(t, entry.file_name)}
          seekRequest={seek}
          {...playerLabels}
        />
        {entry.file_transcription_segments && entry.file_transcription_segments.length > 0 ? (
          <FileTranscriptionSegments segments={entry.file_transcription_segments} onSegmentClick={seekTo} className="max-h-[80vh] overflow-y-auto" />
        ) : lines.length > 1 ? (
          <div className="rounded-box bg-base-200 p-3 text-sm" data-testid="file-entry-lines">
            {lines.map((line, i) => (
              <div key={i} className="flex gap-3">
                <span className="w-8 shrink-0 select-none text-right tabular-nums opacity-45">{i + 1}</span>
                <span className="select-text whitespace-pre-wrap">{line}</span>
              </div>
            ))}
          </div>
        ) : (
          <div className="select-text whitespace-pre-wrap rounded-box bg-base-200 p-3 text-sm">{entry.transcription_text}</div>
        )}
      </div>
    );
  };

  const uploadView = () => {
    switch (state.status) {
      case "idle":
        return (
          <button
            type="button"
            className={`mx-auto my-auto flex w-full max-w-lg flex-col items-center gap-3 rounded-box border-2 border-dashed p-12 ${
              dragOver ? "border-primary bg-primary/5" : "border-base-300"
            }`}
            onClick={() => void browse()}
            data-testid="file-drop-zone"
          >
            <Upload size={40} className={dragOver ? "text-primary" : "opacity-60"} />
            <span className="font-medium">{t("fileTranscription.dropOrClick")}</span>
            <span className="text-xs opacity-60">{ACCEPTED_EXTENSIONS.join(", ")}</span>
            <span className="text-xs opacity-60">{t("fileTranscription.maxFileSizeHint", { maxSize: MAX_FILE_SIZE_TEXT })}</span>
          </button>
        );
      case "processing":
        return (
          <div className="my-auto flex flex-col items-center gap-3" data-testid="file-processing">
            <Loader2 size={40} className="animate-spin text-primary" />
            <span>{processingText(state)}</span>
            <button type="button" className="btn btn-sm" onClick={reset} data-testid="file-cancel">
              {t("common.cancel")}
            </button>
          </div>
        );
      case "done":
        return (
          <div className="flex flex-col gap-3" data-testid="file-result">
            <div className="flex items-center justify-between gap-2">
              <span className="max-w-[200px] truncate font-medium" data-testid="file-result-name">
                {state.fileName}
              </span>
              <div className="flex gap-2">
                <button type="button" className="btn btn-sm gap-1" onClick={() => void copyResult(joinSegments(state.segments))}>
                  {resultCopied ? <Check size={14} /> : <Copy size={14} />}
                  {resultCopied ? t("fileTranscription.copied") : t("fileTranscription.copy")}
                </button>
                <button
                  type="button"
                  className="btn btn-sm btn-primary gap-1"
                  disabled={savedToHistory}
                  onClick={() => void save(state)}
                  data-testid="file-save"
                >
                  {savedToHistory ? <Check size={14} /> : <BookmarkPlus size={14} />}
                  {savedToHistory ? t("fileTranscription.savedToHistory") : t("fileTranscription.saveToHistory")}
                </button>
              </div>
            </div>
            <AudioPlayer
              key={state.filePath}
              onLoadRequest={async () => convertFileSrc(state.filePath)}
              isVideo={isVideoFile(state.fileName)}
              onOpenFile={() => void opener.openPath(state.filePath).catch((e) => console.error("Failed to open file:", e))}
              seekRequest={seek}
              {...playerLabels}
            />
            <FileTranscriptionSegments segments={state.segments} onSegmentClick={seekTo} className="max-h-[80vh] overflow-y-auto" />
          </div>
        );
      case "error":
        return (
          <div className="my-auto flex flex-col items-center gap-3" data-testid="file-error">
            <p className="max-w-sm text-center text-error">{state.error}</p>
            <button type="button" className="btn btn-sm" onClick={reset}>
              {t("fileTranscription.tryAgain")}
            </button>
          </div>
        );
    }
  };

  return (
    <div className="flex h-screen flex-col" data-testid="file-transcription-page">
      <div className="flex items-center gap-2 border-b border-base-300 px-3 py-2" data-drag-region="" onMouseDown={startDragOnBackground}>
        <button type="button" className="btn btn-ghost btn-sm btn-square" title={t("fileTranscription.back")} aria-label={t("fileTranscription.back")} onClick={onClose} data-testid="file-back">
          <ArrowLeft size={16} className="rtl:-scale-x-100" />
        </button>
        <FileAudio size={16} />
        <span className="flex-1 font-medium" data-drag-region="">
          {t("fileTranscription.title")}
        </span>
        <button type="button" className="btn btn-ghost btn-sm btn-square" title={t("settings.title")} aria-label={t("settings.title")} onClick={onSettingsClick}>
          <Settings size={16} />
        </button>
      </div>
      <div className="flex min-h-0 flex-1">
        <div className="flex w-64 shrink-0 flex-col gap-2 overflow-y-auto border-r border-base-300 p-2">
          <button type="button" className="btn btn-primary btn-sm w-full gap-1" onClick={newUpload} data-testid="file-new-upload">
            <Upload size={14} />
            {t("settings.history.newUpload")}
          </button>
          {history.length === 0 ? (
            <p className="my-auto text-center text-sm opacity-60">{t("fileTranscription.history")}</p>
          ) : (
            history.map((h) => (
              <button
                key={h.id}
                type="button"
                className={`flex items-start gap-2 rounded p-2 text-left ${h.id === openedId ? "bg-primary/10" : "hover:bg-base-200"}`}
                onClick={() => {
                  setOpenedId(h.id);
                  setSeek(null);
                }}
                data-testid="file-history-row"
              >
                <FileAudio size={16} className="mt-0.5 shrink-0" />
                <span className="min-w-0">
                  <span className="block text-xs opacity-60">{formatHistoryDate(String(h.timestamp), i18n.language)}</span>
                  <span className="block truncate text-sm">{fileEntryName(h.title)}</span>
                </span>
              </button>
            ))
          )}
        </div>
        <div className="flex min-w-0 flex-1 flex-col overflow-y-auto p-4">
          {openedId !== null ? (opened ? openedView(opened) : null) : uploadView()}
        </div>
      </div>
    </div>
  );
}
