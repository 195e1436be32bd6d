import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { ExternalLink, Pause, Play } from "lucide-react";
import { getLanguageDirection } from "../../i18n";
import { fillPercent, formatPlayerTime } from "./playerMath";
import "./AudioPlayer.css";

export { formatHistoryDate } from "./playerMath";

export interface SeekRequest {
  seconds: number;
  nonce: number;
  autoplay?: boolean;
}

export interface AudioPlayerProps {
  // Called at the first play: the URL to play, or nothing when there is none.
  onLoadRequest: () => Promise<string | null | undefined>;
  className?: string;
  isVideo?: boolean;
  onOpenFile?: () => void;
  unsupportedLabel?: string;
  openFileLabel?: string;
  seekRequest?: SeekRequest | null;
}

function isRefusal(e: unknown): boolean {
  const name = e instanceof Error || (typeof e === "object" && e !== null) ? (e as { name?: unknown }).name : undefined;
  return name === "NotAllowedError" || name === "AbortError";
}

export function AudioPlayer({
  onLoadRequest,
  className,
  isVideo = false,
  onOpenFile,
  unsupportedLabel = "Playback not supported",
  openFileLabel = "Open file",
  seekRequest,
}: AudioPlayerProps) {
  const { i18n } = useTranslation();
  // Right to left the range's thumb starts at the right: so does the fill.
  const rtl = getLanguageDirection(i18n.language) === "rtl";
  const media = useRef<HTMLAudioElement & HTMLVideoElement>(null);
  const [playing, setPlaying] = useState(false);
  const [duration, setDuration] = useState(0);
  const [time, setTime] = useState(0);
  const [dragging, setDragging] = useState(false);
  const [src, setSrc] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [failed, setFailed] = useState(false);
  const pendingSeek = useRef<number | null>(null);
  const playWhenReady = useRef(false);
  const previousSrc = useRef<string | null>(null);
  const seenNonce = useRef<number | null>(null);
  const draggingRef = useRef(false);
  const barValue = useRef(0);
  draggingRef.current = dragging;

  const start = useCallback((failure: string) => {
    const el = media.current;
    if (!el) return;
    el.play().catch((e) => {
      console.error(failure, e);
      // Only a source the engine cannot play is final; a start it refused
      // (no user gesture yet) or one cut short by a pause may work next time.
      if (!isRefusal(e)) setFailed(true);
    });
  }, []);

  // A new source: play at once the first time, release an object URL that
  // is no longer shown, and forget an earlier failure.
  useEffect(() => {
    const before = previousSrc.current;
    previousSrc.current = src;
    if (src) setFailed(false);
    if (before && before !== src && before.startsWith("blob:")) URL.revokeObjectURL(before);
    if (!before && src) start("Auto-play failed:");
  }, [src, start]);
  useEffect(
    () => () => {
      if (previousSrc.current?.startsWith("blob:")) URL.revokeObjectURL(previousSrc.current);
    },
    [],
  );

  // The shown time follows the media while it plays.
  useEffect(() => {
    if (!playing || dragging) return;
    let frame = requestAnimationFrame(function step() {
      if (media.current) setTime(media.current.currentTime);
      frame = requestAnimationFrame(step);
    });
    return () => cancelAnimationFrame(frame);
  }, [playing, dragging]);

  // Dragging ends with the next release anywhere in the page.
  useEffect(() => {
    if (!dragging) return;
    const end = () => {
      setDragging(false);
      if (media.current) media.current.currentTime = barValue.current;
    };
    document.addEventListener("mouseup", end);
    document.addEventListener("touchend", end);
    return () => {
      document.removeEventListener("mouseup", end);
      document.removeEventListener("touchend", end);
    };
  }, [dragging]);

  const load = useCallback(async (): Promise<string | null> => {
    setLoading(true);
    let url: string | null | undefined = null;
    try {
      url = await onLoadRequest();
    } catch (e) {
      console.error("Failed to load audio:", e);
    }
    setLoading(false);
    return url || null;
  }, [onLoadRequest]);

  const onPlayClick = async () => {
    if (playing) {
      media.current?.pause();
      return;
    }
    if (!src) {
      // The URL comes after an await, outside this click: touching the
      // element now lets the web view play it later without another gesture.
      media.current?.load();
      const url = await load();
      if (url) {
        playWhenReady.current = true;
        setSrc(url);
      }
      return;
    }
    start("Playback failed:");
  };

  // Each new seek request is carried out once.
  useEffect(() => {
    if (!seekRequest || loading || seenNonce.current === seekRequest.nonce) return;
    seenNonce.current = seekRequest.nonce;
    const target = Math.max(0, seekRequest.seconds);
    const autoplay = seekRequest.autoplay ?? true;
    if (!src) {
      void (async () => {
        const url = await load();
        if (!url) return;
        pendingSeek.current = target;
        playWhenReady.current = autoplay;
        setSrc(url);
      })();
      return;
    }
    const el = media.current;
    if (!el) return;
    el.currentTime = target;
    setTime(target);
    if (autoplay) start("Playback failed:");
  }, [seekRequest, loading, src, load, start]);

  const mediaProps = {
    ref: media,
    src: src ?? undefined,
    preload: "metadata" as const,
    onLoadedMetadata: () => {
      const d = media.current?.duration;
      setDuration(d && Number.isFinite(d) ? d : 0);
      setTime(0);
    },
    onEnded: () => {
      setPlaying(false);
      setTime(media.current?.duration && Number.isFinite(media.current.duration) ? media.current.duration : duration);
    },
    onPlay: () => setPlaying(true),
    onPause: () => setPlaying(false),
    onCanPlay: () => {
      const el = media.current;
      if (!el) return;
      if (pendingSeek.current !== null) {
        el.currentTime = pendingSeek.current;
        setTime(pendingSeek.current);
        pendingSeek.current = null;
      }
      if (playWhenReady.current) {
        playWhenReady.current = false;
        start("Playback failed:");
      }
    },
    onError: () => {
      playWhenReady.current = false;
      setLoading(false);
      setFailed(true);
    },
  };

  if (failed) {
    return (
      <div className={`flex items-center gap-2 text-sm ${className ?? ""}`} data-testid="audio-player-failed">
        <span className="text-error">{unsupportedLabel}</span>
        {onOpenFile && (
          <button type="button" className="btn btn-link btn-sm gap-1 px-0" onClick={onOpenFile}>
            <ExternalLink size={14} />
            {openFileLabel}
          </button>
        )}
        {isVideo ? <video {...mediaProps} className="hidden" /> : <audio {...mediaProps} />}
      </div>
    );
  }

  const pct = fillPercent(time, duration);
  return (
    <div className={`flex flex-col gap-2 ${className ?? ""}`} data-testid="audio-player">
      {isVideo ? (
        <video {...mediaProps} className="max-h-64 w-full rounded bg-black object-contain" />
      ) : (
        <audio {...mediaProps} />
      )}
      <div className="flex items-center gap-2">
        <button
          type="button"
          className="btn btn-ghost btn-sm btn-circle"
          aria-label={playing ? "Pause" : "Play"}
          disabled={loading}
          onClick={() => void onPlayClick()}
          data-testid="audio-player-play"
        >
          {playing ? <Pause size={20} /> : <Play size={20} />}
        </button>
        <span className="text-xs tabular-nums opacity-70" data-testid="audio-player-time">
          {formatPlayerTime(time)}
        </span>
        <input
          type="range"
          className="audio-seek h-1 flex-1 cursor-pointer appearance-none rounded"
          min={0}
          max={duration}
          step={0.01}
          value={Math.min(time, duration)}
          style={
            {
              background: `linear-gradient(to ${rtl ? "left" : "right"}, var(--color-primary) ${pct}%, rgba(128, 128, 128, 0.2) ${pct}%)`,
              "--thumb-shift": pct >= 99.5 ? (rtl ? "-0.125rem" : "0.125rem") : "0",
            } as React.CSSProperties
          }
          onChange={(e) => {
            const v = Number(e.target.value);
            barValue.current = v;
            setTime(v);
            if (!draggingRef.current && media.current) media.current.currentTime = v;
          }}
          onMouseDown={() => setDragging(true)}
          onTouchStart={() => setDragging(true)}
          data-testid="audio-player-seek"
        />
        <span className="text-xs tabular-nums opacity-70" data-testid="audio-player-duration">
          {formatPlayerTime(duration)}
        </span>
      </div>
    </div>
  );
}
