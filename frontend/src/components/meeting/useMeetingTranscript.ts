import { useCallback, useState } from "react";
import { useBackendEvent } from "../../lib/useBackendEvent";
import {
  initialVoiceActivity,
  mergeSegment,
  type TranscriptGroup,
  type TranscriptMessage,
  type TranscriptSource,
  type VoiceActivity,
} from "./transcript";

interface VoiceActivityPayload {
  source: TranscriptSource;
  isActive: boolean;
  sessionId: number | null;
  timestamp?: number;
}

export function useMeetingTranscript() {
  const [transcriptions, setTranscriptions] = useState<TranscriptGroup[]>([]);
  const [voiceActivity, setVoiceActivity] = useState<VoiceActivity>(initialVoiceActivity);

  useBackendEvent<TranscriptMessage>("transcription-segment", (segment) => {
    if (!segment || (segment.source !== "user" && segment.source !== "system")) return;
    setTranscriptions((groups) => mergeSegment(groups, segment));
  });
  useBackendEvent<VoiceActivityPayload>("voice-activity", (p) => {
    if (!p || (p.source !== "user" && p.source !== "system")) return;
    setVoiceActivity((v) => ({ ...v, [p.source]: { isActive: Boolean(p.isActive), sessionId: p.sessionId ?? null } }));
  });

  // Voice activity is the sources' state, not the transcript's: it stays.
  const clearTranscriptions = useCallback(() => setTranscriptions([]), []);

  return { transcriptions, voiceActivity, clearTranscriptions };
}
