import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { ChevronLeft, ChevronRight, FileAudio, Users } from "lucide-react";
import { Button } from "../ui/Button";
import { StepDots } from "./TutorialOnboarding";
import { useBackendEvent } from "../../lib/useBackendEvent";

type Stage = "primary" | "secondary" | "done";

interface Slide {
  icon: typeof Users;
  titleKey: string;
  title: string;
  descriptionKey: string;
  description: string;
  afterKey: string;
  after: string;
  primary: string;
  secondary: string | null;
}

export const SLIDES: Slide[] = [
  {
    icon: Users,
    titleKey: "onboarding.tutorial.slides.meetings.title",
    title: "Transcribe meetings in real time",
    descriptionKey: "onboarding.tutorial.slides.meetings.description",
    description: "Press the mic button in the top-right to enable always-on transcription. Try it now!",
    afterKey: "onboarding.tutorial.slides.meetings.afterTry",
    after: "Say something and it will be transcribed! The button next to it also lets you record system audio.",
    primary: "mic-toggle",
    secondary: "system-audio",
  },
  {
    icon: FileAudio,
    titleKey: "onboarding.tutorial.slides.files.title",
    title: "Transcribe audio and video files",
    descriptionKey: "onboarding.tutorial.slides.files.description",
    description: "Press the file button in the top-left to upload an audio or video file. Try it now!",
    afterKey: "onboarding.tutorial.slides.files.afterTry",
    after: "A file picker will open — select any audio or video file to get a transcription.",
    primary: "file-transcription",
    secondary: null,
  },
];

interface MeetingState {
  micActive: boolean;
  systemAudioActive: boolean;
}

// A meeting control moves the card on only once its source runs: a start
// that fails (no model to load, no device) leaves the card on its step.
const MEETING_SOURCE: Record<string, keyof MeetingState> = {
  "mic-toggle": "micActive",
  "system-audio": "systemAudioActive",
};

export interface TutorialOverlayProps {
  initialSlide: number;
  onSlideChange: (slide: number) => void;
  onComplete: () => void;
  onBack: () => void;
}

export function TutorialOverlay({ initialSlide, onSlideChange, onComplete, onBack }: TutorialOverlayProps) {
  const { t } = useTranslation();
  const [slide, setSlide] = useState(Math.min(Math.max(initialSlide, 0), SLIDES.length - 1));
  const [stage, setStage] = useState<Stage>("primary");
  const [rect, setRect] = useState<DOMRect | null>(null);
  const current = SLIDES[slide];
  // The source whose start a click on the highlighted control asked for.
  const awaiting = useRef<keyof MeetingState | null>(null);

  const go = (next: number) => {
    awaiting.current = null;
    setSlide(next);
    setStage("primary");
    onSlideChange(next);
  };

  const advance = () => setStage((s) => (s === "primary" && current.secondary ? "secondary" : "done"));

  // Every start, successful or not, ends with this event.
  useBackendEvent<MeetingState>("meeting-state-changed", (p) => {
    const source = awaiting.current;
    if (!source) return;
    awaiting.current = null;
    if (p?.[source]) advance();
  });

  useEffect(() => {
    const target = stage === "primary" ? current.primary : stage === "secondary" ? current.secondary : null;
    const el = target ? document.querySelector<HTMLElement>(`[data-tutorial-target="${target}"]`) : null;
    if (!el) {
      setRect(null);
      return;
    }
    setRect(el.getBoundingClientRect());
    const onClick = () => {
      const source = target ? MEETING_SOURCE[target] : undefined;
      if (source) awaiting.current = source;
      else advance();
    };
    el.addEventListener("click", onClick);
    return () => el.removeEventListener("click", onClick);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [slide, stage, current]);

  const Icon = current.icon;
  const last = slide === SLIDES.length - 1;
  return (
    <>
      {rect && (
        <div
          data-testid="tutorial-highlight"
          className="pointer-events-none fixed z-40"
          style={{ top: rect.top - 5, left: rect.left - 5, width: rect.width + 10, height: rect.height + 10 }}
        >
          <div className="absolute inset-0 animate-ping rounded-lg ring-2 ring-primary opacity-60" />
          <div className="absolute inset-0 rounded-lg ring-2 ring-primary" />
        </div>
      )}
      <div className="pointer-events-none fixed inset-0 z-50 flex items-end justify-center px-4 pb-6">
        <div data-testid="tutorial-card" data-slide={slide} className="pointer-events-auto w-full max-w-sm rounded-xl border border-base-300 bg-base-100 p-4 shadow-xl">
          <div className="mb-2 flex items-center gap-3">
            <div className="rounded-full bg-primary/10 p-2 text-primary">
              <Icon size={20} />
            </div>
            <h2 className="font-semibold">{t(current.titleKey, current.title)}</h2>
          </div>
          <p className="mb-3 text-sm text-base-content/70">
            {stage === "primary" ? t(current.descriptionKey, current.description) : t(current.afterKey, current.after)}
          </p>
          <div className="flex items-center justify-between">
            <StepDots active={slide + 1} />
            <div className="flex gap-2">
              <Button variant="secondary" size="sm" onClick={() => (slide === 0 ? onBack() : go(slide - 1))} data-testid="tutorial-overlay-back">
                <ChevronLeft size={14} className="rtl:-scale-x-100" />
                {t("onboarding.tutorial.back", "Back")}
              </Button>
              <Button size="sm" onClick={() => (last ? onComplete() : go(slide + 1))} data-testid="tutorial-overlay-next">
                {last ? t("onboarding.tutorial.getStarted", "Get started") : t("onboarding.tutorial.next", "Next")}
                {!last && <ChevronRight size={14} className="rtl:-scale-x-100" />}
              </Button>
            </div>
          </div>
          <button type="button" className="mt-2 w-full text-center text-xs text-base-content/50 hover:underline" onClick={onComplete}
            data-testid="tutorial-overlay-skip">
            {t("onboarding.tutorial.skip", "Skip")}
          </button>
        </div>
      </div>
    </>
  );
}
export default TutorialOverlay;
