// The meeting transcript as the page keeps it: one group per utterance of a
// source, filled by partial results and settled by the final one.
export type TranscriptSource = "user" | "system";

export interface TranscriptMessage {
  text: string;
  timestamp: number;
  sessionId: number;
  messageId: number;
  isFinal: boolean;
  source: TranscriptSource;
}

export interface TranscriptGroup {
  sessionKey: string;
  sessionId: number;
  source: TranscriptSource;
  messages: TranscriptMessage[];
}

export interface SourceActivity {
  isActive: boolean;
  sessionId: number | null;
}
export type VoiceActivity = Record<TranscriptSource, SourceActivity>;

export const initialVoiceActivity: VoiceActivity = {
  user: { isActive: false, sessionId: null },
  system: { isActive: false, sessionId: null },
};

export function sessionKeyOf(m: Pick<TranscriptMessage, "source" | "sessionId">): string {
  return `${m.source}-${m.sessionId}`;
}

// Merges one "transcription-segment" into the transcript. A new result of a
// source settles every other unfinished result of that source: its last
// partial stands as its text. The other source is left alone.
export function mergeSegment(groups: readonly TranscriptGroup[], incoming: TranscriptMessage): TranscriptGroup[] {
  const key = sessionKeyOf(incoming);
  let found = false;
  const merged = groups.map((g) => {
    if (g.sessionKey !== key) return g;
    found = true;
    const others = g.messages.filter((m) => m.messageId !== incoming.messageId);
    const messages = [...others, incoming].sort((a, b) => a.messageId - b.messageId);
    return { ...g, messages };
  });
  if (!found) {
    merged.push({ sessionKey: key, sessionId: incoming.sessionId, source: incoming.source, messages: [incoming] });
  }
  return merged.map((g) => {
    if (g.source !== incoming.source) return g;
    if (!g.messages.some((m) => !m.isFinal && m !== incoming)) return g;
    return { ...g, messages: g.messages.map((m) => (m.isFinal || m === incoming ? m : { ...m, isFinal: true })) };
  });
}

export function latestMessage(g: TranscriptGroup): TranscriptMessage | undefined {
  return g.messages[g.messages.length - 1];
}

export interface TranscriptEntry {
  group: TranscriptGroup;
  message: TranscriptMessage;
  // Set on the first entry of a new minute: it carries the time label.
  showsTime: boolean;
}

// What the list draws: groups whose latest text is not blank, in order of
// first arrival, each by its latest message.
export function visibleEntries(groups: readonly TranscriptGroup[]): TranscriptEntry[] {
  const out: TranscriptEntry[] = [];
  let previousMinute: number | undefined;
  for (const group of groups) {
    const message = latestMessage(group);
    if (!message || message.text.trim() === "") continue;
    const minute = Math.floor(message.timestamp / 60000);
    out.push({ group, message, showsTime: out.length === 0 || minute !== previousMinute });
    previousMinute = minute;
  }
  return out;
}

// A source that hears speech gets a typing bubble unless one of its
// utterances is already shown unfinished.
export function showsTypingBubble(groups: readonly TranscriptGroup[], activity: VoiceActivity, source: TranscriptSource): boolean {
  if (!activity[source].isActive) return false;
  return !groups.some((g) => g.source === source && g.messages.some((m) => !m.isFinal));
}

export function transcriptText(groups: readonly TranscriptGroup[]): string {
  return visibleEntries(groups)
    .map((e) => e.message.text)
    .join("\n");
}
