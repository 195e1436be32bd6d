// The main window's page: sign-in gate, onboarding, then the main view or one
// of its full-window pages.
import {
  Suspense,
  lazy,
  startTransition,
  useCallback,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type ComponentType,
  type ReactNode,
} from "react";
import { useTranslation } from "react-i18next";
import i18n from "./i18n";
import { Toaster, toast } from "sonner";
import { ArrowDown } from "lucide-react";
import { listen } from "./bridge/event";
import { type as osType } from "./bridge/os";
import { permissions } from "./bridge/plugins";
import { commands } from "./generated/commands";
import { useTheme } from "./theme/theme";
import { useSignInGate } from "./signInGate";
import { provided } from "./lib/slots";
import { initializeInputAndShortcuts } from "./lib/initialize";
import { TutorialOnboarding } from "./components/onboarding/TutorialOnboarding";
import { TutorialOverlay } from "./components/onboarding/TutorialOverlay";
import {
  SHOW_TUTORIAL_EVENT,
  markTutorialSeen,
  runOnboardingCheck,
  tutorialSeen,
  type OnboardingState,
} from "./components/onboarding/onboardingCheck";

// Screens the window never starts with load as chunks of their own when first
// opened, so that the script parsed before the first screen holds little more
// than what that screen draws. They open in a transition: the current screen stays until the
// chunk is there, instead of an empty window in between.
const Settings = lazy(() => import("./pages/Settings").then((m) => ({ default: m.Settings })));
const FileTranscription = lazy(() =>
  import("./pages/FileTranscription").then((m) => ({ default: m.FileTranscription })),
);
// Asked for on the systems that need permissions granted (not this one).
const AccessibilityOnboarding = lazy(() =>
  import("./components/onboarding/AccessibilityOnboarding").then((m) => ({ default: m.AccessibilityOnboarding })),
);
const openSoon = (open: (v: boolean) => void) => () => startTransition(() => open(true));

// The meeting view's parts, provided by the meeting module.
interface TranscriptGroup {
  sessionKey: string;
  messages: { text: string }[];
}
interface MeetingTranscript {
  transcriptions: TranscriptGroup[];
  voiceActivity: unknown;
  clearTranscriptions: () => void;
}
interface MeetingMicrophone {
  isMuted: boolean;
  isMicBusy: boolean;
  toggleMute: (language?: string) => Promise<void>;
}
interface MeetingSystemAudio {
  isActive: boolean;
  isBusy: boolean;
  toggleSystemAudio: () => Promise<void>;
}
const noTranscript: MeetingTranscript = { transcriptions: [], voiceActivity: null, clearTranscriptions: () => {} };
const useMeetingTranscript = provided<() => MeetingTranscript>("useMeetingTranscript") ?? (() => noTranscript);
const useMeetingMicrophone =
  provided<() => MeetingMicrophone>("useMeetingMicrophone") ??
  (() => ({ isMuted: true, isMicBusy: false, toggleMute: async () => {} }));
const useMeetingSystemAudio =
  provided<() => MeetingSystemAudio>("useMeetingSystemAudio") ??
  (() => ({ isActive: false, isBusy: false, toggleSystemAudio: async () => {} }));

function asksForPermissions(): boolean {
  try {
    const os = osType();
    return os === "macos" || os === "windows";
  } catch {
    return true;
  }
}

const NEAR_END_PX = 120;
const COPIED_MS = 2000;

// Copy-all text: the latest message of every group, in transcript order.
export function transcriptText(groups: TranscriptGroup[]): string {
  return groups.map((g) => g.messages.at(-1)?.text ?? "").join("\n");
}

async function writeClipboard(text: string) {
  if (navigator.clipboard?.writeText) {
    try {
      await navigator.clipboard.writeText(text);
      return;
    } catch {
      // The page's clipboard may be refused outside a user gesture; the back end's is not.
    }
  }
  const r = await commands.copyTextToClipboard(text);
  if (r.status === "error") throw r.error;
}

// The meeting state lives in `App`, not here: this view is unmounted while
// settings or the file page fill the window, and whatever it held would be
// lost (the transcript) or start over from the defaults (the sources' state)
// while the back end goes on recording.
function MainView(props: {
  onOpenSettings: () => void;
  onOpenFileTranscription: () => void;
  overlay: ReactNode;
  transcript: MeetingTranscript;
  mic: MeetingMicrophone;
  system: MeetingSystemAudio;
}) {
  const { t } = useTranslation();
  const { transcriptions, voiceActivity, clearTranscriptions } = props.transcript;
  const { mic, system } = props;
  const [copiedAll, setCopiedAll] = useState(false);
  const [newMessages, setNewMessages] = useState(false);
  const area = useRef<HTMLDivElement>(null);
  const MeetingHeader = provided<ComponentType<Record<string, unknown>>>("MeetingHeader");
  const TranscriptionList = provided<ComponentType<Record<string, unknown>>>("TranscriptionList");
  const hasContent = transcriptions.length > 0;

  const distanceFromEnd = () => {
    const el = area.current;
    return el ? el.scrollHeight - el.scrollTop - el.clientHeight : 0;
  };
  const scrollToEnd = () => area.current?.scrollTo({ top: area.current.scrollHeight, behavior: "smooth" });

  useLayoutEffect(() => {
    if (distanceFromEnd() < NEAR_END_PX) scrollToEnd();
    else setNewMessages(true);
  }, [transcriptions, voiceActivity]);

  useEffect(() => {
    const el = area.current;
    if (!el) return;
    const onScroll = () => {
      if (distanceFromEnd() < NEAR_END_PX) setNewMessages(false);
    };
    el.addEventListener("scroll", onScroll, { passive: true });
    return () => el.removeEventListener("scroll", onScroll);
  }, []);

  useEffect(() => {
    if (!copiedAll) return;
    const timer = setTimeout(() => setCopiedAll(false), COPIED_MS);
    return () => clearTimeout(timer);
  }, [copiedAll]);

  const copyAll = async () => {
    try {
      await writeClipboard(transcriptText(transcriptions));
      setCopiedAll(true);
    } catch (e) {
      console.error("Failed to copy transcript:", e);
    }
  };
  const toggle = (busy: boolean, run: () => Promise<void>) => async () => {
    if (busy) return;
    try {
      await run();
    } catch (e) {
      toast.error(String(e instanceof Error ? e.message : e));
    }
  };

  return (
    <div className="flex h-screen flex-col select-none" data-page="main-view">
      {MeetingHeader ? (
        <MeetingHeader
          isMuted={mic.isMuted}
          isMicBusy={mic.isMicBusy}
          onMicToggle={toggle(mic.isMicBusy, () => mic.toggleMute())}
          isSystemAudioActive={system.isActive}
          isSystemAudioBusy={system.isBusy}
          onSystemAudioToggle={toggle(system.isBusy, system.toggleSystemAudio)}
          hasContent={hasContent}
          onClear={clearTranscriptions}
          onCopyAll={copyAll}
          hasCopiedAll={copiedAll}
          onSettingsClick={props.onOpenSettings}
          onFileTranscriptionClick={props.onOpenFileTranscription}
        />
      ) : (
        <header className="flex items-center justify-between px-3 py-2">
          <button type="button" data-tutorial-target="file-transcription" data-testid="open-file-transcription"
            onClick={props.onOpenFileTranscription} className="rounded-md px-2 py-1 text-sm hover:bg-base-200">
            {t("fileTranscription.title", "File Transcription")}
          </button>
          <button type="button" data-testid="open-settings" onClick={props.onOpenSettings}
            className="rounded-md px-2 py-1 text-sm hover:bg-base-200">
            {t("tray.settings", "Settings...")}
          </button>
        </header>
      )}
      <div className="relative min-h-0 flex-1">
        <div ref={area} className="h-full overflow-y-auto px-3" data-testid="transcript-area">
          {TranscriptionList && <TranscriptionList transcriptions={transcriptions} voiceActivity={voiceActivity} />}
        </div>
        {newMessages && (
          <button
            type="button"
            data-testid="new-messages"
            onClick={() => {
              scrollToEnd();
              setNewMessages(false);
            }}
            className="absolute bottom-4 left-1/2 flex -translate-x-1/2 items-center gap-1 rounded-full bg-primary px-3 py-1 text-sm text-primary-content shadow"
          >
            <ArrowDown size={14} />
            {t("meeting.newMessages", "New messages")}
          </button>
        )}
      </div>
      {props.overlay}
    </div>
  );
}

export function App() {
  const { resolved } = useTheme();
  const gate = useSignInGate();
  const [onboarding, setOnboarding] = useState<OnboardingState>(null);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [fileOpen, setFileOpen] = useState(false);
  const [slide, setSlide] = useState(0);
  const transcript = useMeetingTranscript();
  const mic = useMeetingMicrophone();
  const system = useMeetingSystemAudio();

  useEffect(() => {
    gate.start();
    const offTray = listen<string>("tray-action-error", ({ payload }) => toast.error(String(payload)));
    // A dictation whose history row could not be written waits to be added.
    const offHistory = listen<{ error?: string; kept?: boolean }>("history-save-failed", ({ payload }) =>
      toast.error(i18n.t("errors.historyKept"), { description: payload?.error, duration: 15000 }),
    );
    const onShowTutorial = () => {
      setSettingsOpen(false);
      setOnboarding("tutorial");
    };
    window.addEventListener(SHOW_TUTORIAL_EVENT, onShowTutorial);
    return () => {
      void offTray.then((off) => off()).catch(() => {});
      void offHistory.then((off) => off()).catch(() => {});
      window.removeEventListener(SHOW_TUTORIAL_EVENT, onShowTutorial);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Decided after sign-in, and again only when another user signs in (a
  // refreshed token of the same user leaves the user where they are).
  useEffect(() => {
    if (gate.isLoading || !gate.signedIn) return;
    let live = true;
    void runOnboardingCheck({
      platform: osType,
      checkAccessibility: permissions.checkAccessibility,
      checkMicrophone: permissions.checkMicrophone,
      windowsMicrophoneStatus: commands.getWindowsMicrophonePermissionStatus as never,
      showMainWindow: commands.showMainWindowCommand,
      tutorialSeen: () => tutorialSeen(),
    }).then((state) => live && setOnboarding(state));
    return () => {
      live = false;
    };
  }, [gate.isLoading, gate.signedIn, gate.identity]);

  useEffect(() => {
    if (onboarding === "done" || onboarding === "tutorial-overlay")
      void initializeInputAndShortcuts("Failed to initialize after onboarding:");
    // The wait is for the accessibility permission; a system that asks for
    // none (X11: a reachable display is all it takes) is ready once signed in.
    else if (onboarding !== null && !asksForPermissions())
      void initializeInputAndShortcuts("Failed to initialize after permission grant:");
  }, [onboarding]);

  const finishTutorial = useCallback(() => {
    markTutorialSeen();
    setOnboarding("done");
  }, []);

  let screen: ReactNode = null;
  if (gate.isLoading) screen = null;
  else if (!gate.signedIn) screen = gate.loginPage;
  else if (onboarding === null) screen = null;
  else if (onboarding === "accessibility")
    screen = <AccessibilityOnboarding onComplete={() => setOnboarding(tutorialSeen() ? "done" : "tutorial")} />;
  else if (onboarding === "tutorial")
    screen = <TutorialOnboarding onNext={() => setOnboarding("tutorial-overlay")} onSkip={finishTutorial} />;
  else if (settingsOpen) screen = <Settings onClose={() => setSettingsOpen(false)} />;
  else if (fileOpen)
    screen = <FileTranscription onClose={() => setFileOpen(false)} onSettingsClick={openSoon(setSettingsOpen)} />;
  else
    screen = (
      <MainView
        onOpenSettings={openSoon(setSettingsOpen)}
        onOpenFileTranscription={openSoon(setFileOpen)}
        transcript={transcript}
        mic={mic}
        system={system}
        overlay={
          onboarding === "tutorial-overlay" ? (
            <TutorialOverlay
              initialSlide={slide}
              onSlideChange={setSlide}
              onComplete={finishTutorial}
              onBack={() => {
                setSlide(0);
                setOnboarding("tutorial");
              }}
            />
          ) : null
        }
      />
    );

  return (
    <div data-onboarding={onboarding ?? "undecided"} className="contents">
      {/* Below the pages' header rows, whose buttons a toast must not cover. */}
      <Toaster position="top-center" offset={{ top: 56 }} mobileOffset={{ top: 56 }} theme={resolved === "dark" ? "dark" : "light"} />
      <Suspense fallback={null}>{screen}</Suspense>
    </div>
  );
}
export default App;
