import { useRef, useState, type FocusEvent, type SyntheticEvent } from "react";
import { useTranslation } from "react-i18next";
import { AudioLines, Bot, ClipboardPaste, CircleX, Copy, History } from "lucide-react";
import { useBackendEvent } from "../lib/useBackendEvent";
import { commands } from "../generated/commands";
import { getLanguageDirection } from "../i18n";
import { barHeight, barOpacity, BAR_COUNT, emptyLevels, smoothLevels } from "./levels";
import "./overlay.css";

interface CopyOverlayPayload {
  state: string;
  text: string;
  preview: string;
}

export interface RecordingOverlayProps {
  // Reads the interface language from the settings before each showing, so
  // that a language chosen in the main window reaches this long-lived page.
  syncLanguage?: () => Promise<void>;
}

const ICON_COLOUR = "#93C5FD";

// A click on the pill must never take the keyboard focus from the application
// the user is dictating into.
const keepFocus = {
  onMouseDown: (e: SyntheticEvent) => e.preventDefault(),
  onPointerDown: (e: SyntheticEvent) => e.preventDefault(),
  onFocus: (e: FocusEvent<HTMLButtonElement>) => e.currentTarget.blur(),
};

export function RecordingOverlay({ syncLanguage }: RecordingOverlayProps) {
  const { t, i18n } = useTranslation();
  const [visible, setVisible] = useState(false);
  const [state, setState] = useState("recording");
  const levelsRef = useRef<number[]>(emptyLevels());
  const [bars, setBars] = useState<number[]>(() => levelsRef.current.slice(0, BAR_COUNT));
  const [copyText, setCopyText] = useState("");
  const [previewText, setPreviewText] = useState("");
  const [copied, setCopied] = useState(false);

  const sync = async () => {
    try {
      await syncLanguage?.();
    } catch (e) {
      console.warn("Failed to sync language from settings:", e);
    }
  };

  useBackendEvent<string>("show-overlay", async (payload) => {
    await sync();
    setState(String(payload));
    setCopyText("");
    setPreviewText("");
    setCopied(false);
    setVisible(true);
  });
  useBackendEvent<CopyOverlayPayload>("show-copy-overlay", async (payload) => {
    await sync();
    setState(payload?.state ?? "copy_ready");
    setCopyText(payload?.text ?? "");
    setPreviewText(payload?.preview ?? "");
    setCopied(false);
    setVisible(true);
  });
  useBackendEvent<null>("hide-overlay", () => setVisible(false));
  useBackendEvent<unknown[]>("mic-level", (payload) => {
    levelsRef.current = smoothLevels(levelsRef.current, Array.isArray(payload) ? payload : []);
    setBars(levelsRef.current.slice(0, BAR_COUNT));
  });

  const isCopy = state === "copy_ready";
  // The dictation just made waits to be added to the history.
  const isHistoryKept = state === "history_kept";
  const known = ["recording", "transcribing", "processing", "copy_ready"].includes(state);
  const cancelLabel = isCopy ? t("common.close", "Close") : t("overlay.cancel", "Cancel");

  const onCancel = () => {
    if (isCopy) void commands.dismissCopyOverlayCommand().catch((e) => console.error("Failed to dismiss copy overlay:", e));
    else void commands.cancelOperation().catch((e) => console.error("Failed to cancel operation:", e));
  };
  const onCopy = async () => {
    if (!copyText) return;
    try {
      const r = await commands.copyTextToClipboard(copyText);
      if (r.status === "ok") setCopied(true);
    } catch {
      // The button stays as it was.
    }
  };

  const leftIcon =
    state === "recording" ? (
      <AudioLines size={20} color={ICON_COLOUR} />
    ) : isCopy ? (
      <ClipboardPaste size={20} color={ICON_COLOUR} />
    ) : isHistoryKept ? (
      <History size={20} color={ICON_COLOUR} />
    ) : (
      <Bot size={20} color={ICON_COLOUR} />
    );

  return (
    <div
      className={`recording-overlay${isCopy || isHistoryKept ? " recording-overlay-copy" : ""}${visible ? " fade-in" : ""}`}
      dir={getLanguageDirection(i18n.language)}
      data-state={state}
      data-visible={visible ? "true" : "false"}
    >
      <div className="overlay-left">{leftIcon}</div>
      <div className="overlay-middle">
        {state === "recording" && (
          <div className="bars-container">
            {bars.map((v, i) => (
              <div
                key={i}
                className="bar"
                style={{
                  height: `${barHeight(v)}px`,
                  opacity: barOpacity(v),
                  transition: "height 60ms ease-out, opacity 120ms ease-out",
                }}
              />
            ))}
          </div>
        )}
        {state === "transcribing" && <div className="transcribing-text">{t("overlay.transcribing", "Transcribing...")}</div>}
        {state === "processing" && <div className="transcribing-text">{t("overlay.processing", "Processing...")}</div>}
        {isHistoryKept && (
          <div className="notice-text" title={t("errors.historyKept")}>
            {t("overlay.historyKept", "Not in history yet – kept for later")}
          </div>
        )}
        {isCopy && (
          <div className="paste-fallback-text" title={copyText}>
            <span className="paste-fallback-preview">{previewText}</span>
          </div>
        )}
      </div>
      <div className="overlay-right">
        {isCopy && (
          <button
            type="button"
            className={`copy-button${copied ? " copied" : ""}`}
            title={t("meeting.copyMessage", "Copy")}
            aria-label={t("meeting.copyMessage", "Copy")}
            onClick={onCopy}
            {...keepFocus}
          >
            <Copy size={14} />
            <span>{copied ? t("meeting.copied", "Copied!") : t("meeting.copyMessage", "Copy")}</span>
          </button>
        )}
        {known && (
          <button
            type="button"
            className="cancel-button"
            title={cancelLabel}
            aria-label={cancelLabel}
            onClick={onCancel}
            {...keepFocus}
          >
            <CircleX size={20} color={ICON_COLOUR} />
          </button>
        )}
      </div>
    </div>
  );
}
