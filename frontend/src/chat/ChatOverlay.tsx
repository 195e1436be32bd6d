import { useCallback, useEffect, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import { useTranslation } from "react-i18next";
import { Bot, Mic, MicOff, SendHorizontal, Trash2, X } from "lucide-react";
import { listen, type UnlistenFn } from "../bridge/event";
import { currentWindow, opener } from "../bridge/plugins";
import { commands } from "../generated/commands";
import { ChatMarkdown, isOpenableLink } from "./ChatMarkdown";
import {
  BOUNDS_SAVE_DELAY_MS,
  CAPTURE_SAMPLE_RATE,
  describeFailure,
  FIRST_POLL_MS,
  isSendKey,
  logicalBounds,
  messageId,
  nextPollInterval,
  PROCESSING_BLOCK,
  unwrap,
  type ChatMessage,
} from "./logic";
import "./chat.css";

interface Capture {
  stream: MediaStream;
  context: AudioContext;
  source: MediaStreamAudioSourceNode;
  processor: ScriptProcessorNode;
}

export function ChatOverlay() {
  const { t } = useTranslation();
  const [messages, setMessages] = useState<ChatMessage[]>([]);
  const [input, setInput] = useState("");
  const [waiting, setWaiting] = useState(false);
  const [recording, setRecording] = useState(false);
  // A start waiting for the session or the microphone: the button already stops it.
  const [starting, setStarting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [selectedText, setSelectedText] = useState<string | null>(null);

  const generation = useRef(0);
  const composing = useRef(false);
  const capture = useRef<Capture | null>(null);
  const waitingRef = useRef(false);
  // Set from the first click of a start until the capture has ended.
  const recordingRef = useRef(false);
  const capturing = useRef(false);
  const voiceAttempt = useRef(0);
  const selectedRef = useRef<string | null>(null);
  const textarea = useRef<HTMLTextAreaElement>(null);
  const endOfList = useRef<HTMLDivElement>(null);

  waitingRef.current = waiting;
  selectedRef.current = selectedText;

  // --- selected text ---------------------------------------------------------
  useEffect(() => {
    let gone = false;
    unwrap(commands.getChatSelectedText())
      .then((text) => !gone && setSelectedText(text ?? null))
      .catch(() => !gone && setSelectedText(null));
    let off: UnlistenFn | undefined;
    listen<string | null>("chat-selected-text-changed", (e) => setSelectedText(e.payload ?? null)).then(
      (fn) => (gone ? fn() : (off = fn)),
      (e) => console.error("Failed to listen to chat-selected-text-changed:", e),
    );
    return () => {
      gone = true;
      off?.();
    };
  }, []);

  // Polling while the panel is shown but another application has the keyboard.
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    let interval = FIRST_POLL_MS;
    let inFlight = false;
    let running = false;
    const shouldPoll = () => document.visibilityState === "visible" && !document.hasFocus();

    const schedule = (ms: number) => {
      clearTimeout(timer);
      timer = setTimeout(poll, ms);
    };
    async function poll() {
      if (!running) return;
      if (!shouldPoll()) return stop();
      if (inFlight) return schedule(interval);
      inFlight = true;
      try {
        const text = (await unwrap(commands.refreshChatSelectedText())) ?? null;
        if (text !== selectedRef.current) {
          selectedRef.current = text;
          setSelectedText(text);
          interval = nextPollInterval(interval, "changed");
        } else {
          interval = nextPollInterval(interval, "unchanged");
        }
      } catch {
        interval = nextPollInterval(interval, "failed");
      } finally {
        inFlight = false;
      }
      if (running) schedule(interval);
    }
    function start() {
      if (!shouldPoll()) return;
      running = true;
      interval = FIRST_POLL_MS;
      schedule(0);
    }
    function stop() {
      running = false;
      clearTimeout(timer);
    }
    const onVisibility = () => (document.visibilityState === "visible" && !document.hasFocus() ? start() : stop());
    window.addEventListener("blur", start);
    window.addEventListener("focus", stop);
    document.addEventListener("visibilitychange", onVisibility);
    start();
    return () => {
      stop();
      window.removeEventListener("blur", start);
      window.removeEventListener("focus", stop);
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, []);

  // --- bounds ----------------------------------------------------------------
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    let gone = false;
    const offs: (() => void)[] = [];
    const restart = () => {
      clearTimeout(timer);
      timer = setTimeout(async () => {
        try {
          const [position, size, scale] = await Promise.all([
            currentWindow.innerPosition(),
            currentWindow.innerSize(),
            currentWindow.scaleFactor(),
          ]);
          const b = logicalBounds(position, size, scale);
          await commands.saveChatOverlayBounds(b.x, b.y, b.width, b.height);
        } catch {
          // The next move saves again.
        }
      }, BOUNDS_SAVE_DELAY_MS);
    };
    for (const subscribe of [currentWindow.onMoved, currentWindow.onResized]) {
      subscribe(restart).then(
        (fn) => (gone ? fn() : offs.push(fn)),
        () => {},
      );
    }
    return () => {
      gone = true;
      clearTimeout(timer);
      offs.forEach((fn) => fn());
    };
  }, []);

  // --- voice capture ---------------------------------------------------------
  const releaseCapture = useCallback(() => {
    const c = capture.current;
    capture.current = null;
    if (!c) return;
    c.processor.onaudioprocess = null;
    try {
      c.processor.disconnect();
      c.source.disconnect();
    } catch {
      // Already disconnected.
    }
    c.stream.getTracks().forEach((track) => track.stop());
    void c.context.close().catch(() => {});
  }, []);

  useEffect(() => releaseCapture, [releaseCapture]);

  // --- questions -------------------------------------------------------------
  const ask = useCallback(async (raw: string, fromVoice = false) => {
    const question = raw.trim();
    if (!question) return;
    if (!fromVoice && waitingRef.current) return;
    const mine = generation.current;
    setInput("");
    setError(null);
    setMessages((m) => [...m, { id: messageId(), role: "user", content: question }]);
    waitingRef.current = true;
    setWaiting(true);
    let answer: string | undefined;
    let failure: unknown;
    try {
      answer = await unwrap(commands.sendChatQuestion(question));
    } catch (e) {
      failure = e;
    }
    // A chat cleared meanwhile does not want this answer.
    if (generation.current !== mine) return;
    if (answer !== undefined) setMessages((m) => [...m, { id: messageId(), role: "assistant", content: answer }]);
    else setError(t("chat.errorSending", { error: describeFailure(failure), defaultValue: "Failed to get response: {{error}}" }));
    waitingRef.current = false;
    setWaiting(false);
  }, [t]);

  // A start runs over several awaits; a second click, a stop or a close in
  // between must not leave a capture behind. Each start takes a number, and
  // ending a start or a recording moves the number on: a start that finds its
  // number gone releases what it opened.
  const startVoice = async () => {
    if (recordingRef.current) return;
    const attempt = ++voiceAttempt.current;
    recordingRef.current = true;
    setStarting(true);
    setError(null);
    const stale = () => voiceAttempt.current !== attempt;
    let stream: MediaStream | undefined;
    try {
      await unwrap(commands.startChatVoiceInput());
      if (stale()) return;
      stream = await navigator.mediaDevices.getUserMedia({
        audio: { sampleRate: CAPTURE_SAMPLE_RATE, channelCount: 1, echoCancellation: true, noiseSuppression: true },
      });
      if (stale()) {
        stream.getTracks().forEach((track) => track.stop());
        return;
      }
      const context = new AudioContext({ sampleRate: CAPTURE_SAMPLE_RATE });
      capture.current = { stream, context } as Capture;
      const source = context.createMediaStreamSource(stream);
      const processor = context.createScriptProcessor(PROCESSING_BLOCK, 1, 1);
      capture.current = { stream, context, source, processor };
      processor.onaudioprocess = (e) => {
        const samples = Array.from(e.inputBuffer.getChannelData(0));
        void commands.sendChatAudioChunk(samples).catch(() => {});
      };
      source.connect(processor);
      processor.connect(context.destination);
      capturing.current = true;
      setStarting(false);
      setRecording(true);
    } catch (e) {
      if (stale()) {
        stream?.getTracks().forEach((track) => track.stop());
        return;
      }
      voiceAttempt.current += 1;
      releaseCapture();
      stream?.getTracks().forEach((track) => track.stop());
      void commands.cancelChatVoiceInput().catch(() => {});
      recordingRef.current = false;
      setStarting(false);
      setError(t("chat.errorMic", { error: describeFailure(e), defaultValue: "Microphone error: {{error}}" }));
    }
  };

  const endVoice = async () => {
    if (!recordingRef.current) return;
    // Stopped before the capture ran: there is nothing to transcribe.
    if (!capturing.current) return cancelRecording();
    voiceAttempt.current += 1;
    capturing.current = false;
    releaseCapture();
    recordingRef.current = false;
    setRecording(false);
    waitingRef.current = true;
    setWaiting(true);
    setError(null);
    const mine = generation.current;
    try {
      const transcript = await unwrap(commands.endChatVoiceInput());
      if (generation.current !== mine) return;
      if (transcript.trim()) await ask(transcript, true);
    } catch (e) {
      if (generation.current !== mine) return;
      setError(t("chat.errorTranscript", { error: describeFailure(e), defaultValue: "Transcription failed: {{error}}" }));
    }
    if (generation.current !== mine) return;
    waitingRef.current = false;
    setWaiting(false);
  };

  const cancelRecording = () => {
    if (!recordingRef.current) return;
    voiceAttempt.current += 1;
    capturing.current = false;
    releaseCapture();
    void commands.cancelChatVoiceInput().catch(() => {});
    recordingRef.current = false;
    setStarting(false);
    setRecording(false);
  };

  const close = useCallback(() => {
    cancelRecording();
    void commands.toggleChatOverlay().catch((e) => console.error("Failed to close chat overlay:", e));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const clear = () => {
    generation.current += 1;
    cancelRecording();
    setMessages([]);
    setInput("");
    setError(null);
    waitingRef.current = false;
    setWaiting(false);
  };

  useEffect(() => {
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      close();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [close]);

  useEffect(() => {
    if (!recording) textarea.current?.focus();
  }, [recording]);

  useEffect(() => {
    endOfList.current?.scrollIntoView?.({ behavior: "smooth", block: "end" });
  }, [messages, waiting]);

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key !== "Enter" || e.shiftKey) return;
    if (!isSendKey({ key: e.key, shiftKey: e.shiftKey, isComposing: e.nativeEvent.isComposing, keyCode: e.keyCode }, composing.current)) return;
    e.preventDefault();
    void ask(input);
  };

  const onHeaderMouseDown = (e: MouseEvent<HTMLDivElement>) => {
    if (e.button !== 0) return;
    const target = e.target as HTMLElement;
    if (target.closest("button, textarea, input, a, .chat-header-actions")) return;
    void currentWindow.startDragging().catch(() => {});
  };

  // Answer links open in the system browser, and only with a safe address.
  const onMessagesClick = (e: MouseEvent<HTMLDivElement>) => {
    const link = (e.target as HTMLElement).closest("a");
    if (!link) return;
    e.preventDefault();
    const href = link.getAttribute("href");
    if (isOpenableLink(href)) void opener.openUrl(href).catch((err) => console.error("Failed to open link:", err));
  };

  const canClear = messages.length > 0 || input.trim() !== "" || error !== null || waiting;
  const voiceOn = recording || starting;
  const sendReady = input.trim() !== "" && !waiting && !voiceOn;

  return (
    <div className="chat-overlay">
      <div className="chat-header" onMouseDown={onHeaderMouseDown}>
        <div className="chat-header-title">
          <Bot size={16} />
          <span>{t("chat.title", "Voice Chat")}</span>
        </div>
        <div className="chat-header-actions">
          <button
            type="button"
            className="chat-icon-btn"
            data-testid="chat-clear"
            title={t("chat.clearConversation", "Clear chat")}
            aria-label={t("chat.clearConversation", "Clear chat")}
            disabled={!canClear}
            onClick={clear}
          >
            <Trash2 size={15} />
          </button>
          <button
            type="button"
            className="chat-icon-btn"
            data-testid="chat-close"
            aria-label={t("common.close", "Close")}
            onClick={close}
          >
            <X size={16} />
          </button>
        </div>
      </div>

      {selectedText && (
        <div className="chat-context" data-testid="chat-context">
          <div className="chat-context-label">{t("chat.selectedTextLabel", "Selected text")}</div>
          <div className="chat-context-body">{selectedText}</div>
        </div>
      )}

      <div className="chat-messages" data-testid="chat-messages" onClick={onMessagesClick}>
        {messages.length === 0 && !waiting && (
          <div className="chat-empty">
            <Bot size={32} className="chat-empty-icon" />
            <span>{t("chat.emptyHint", "Ask a question or hold the mic to speak")}</span>
          </div>
        )}
        {messages.map((m) => (
          <div key={m.id} className={`chat-message ${m.role}`} data-role={m.role}>
            <div className="chat-message-bubble">
              {m.role === "assistant" ? <ChatMarkdown content={m.content} /> : m.content}
            </div>
          </div>
        ))}
        {waiting && (
          <div className="chat-message assistant" data-testid="chat-typing">
            <div className="chat-typing">
              <span />
              <span />
              <span />
            </div>
          </div>
        )}
        <div ref={endOfList} />
      </div>

      <div className="chat-input-area">
        {error && (
          <div className="chat-error" role="alert" data-testid="chat-error">
            {error}
          </div>
        )}
        {recording && (
          <div className="chat-voice-status" data-testid="chat-recording">
            <span className="chat-voice-dot" />
            <span>{t("chat.recording", "Recording… tap mic to stop")}</span>
          </div>
        )}
        <div className="chat-input-row">
          <button
            type="button"
            className={`chat-action-btn${voiceOn ? " active" : ""}`}
            data-testid="chat-mic"
            title={voiceOn ? t("chat.stopRecording", "Stop recording") : t("chat.startRecording", "Start voice input")}
            aria-label={voiceOn ? t("chat.stopRecording", "Stop recording") : t("chat.startRecording", "Start voice input")}
            disabled={waiting && !voiceOn}
            onClick={() => void (voiceOn ? endVoice() : startVoice())}
          >
            {voiceOn ? <MicOff size={16} /> : <Mic size={16} />}
          </button>
          <textarea
            ref={textarea}
            className="chat-textarea"
            data-testid="chat-input"
            rows={1}
            value={input}
            placeholder={t("chat.inputPlaceholder", "Type a message… (Enter to send)")}
            disabled={voiceOn || waiting}
            onChange={(e) => setInput(e.target.value)}
            onKeyDown={onKeyDown}
            onCompositionStart={() => (composing.current = true)}
            onCompositionEnd={() => (composing.current = false)}
          />
          <button
            type="button"
            className={`chat-action-btn${sendReady ? " send-ready" : ""}`}
            data-testid="chat-send"
            title={t("chat.send", "Send")}
            aria-label={t("chat.send", "Send")}
            disabled={!sendReady}
            onClick={() => void ask(input)}
          >
            <SendHorizontal size={16} />
          </button>
        </div>
      </div>
      <div className="chat-resize-hint" aria-hidden="true" />
    </div>
  );
}
