import { describe, expect, it } from "vitest";
import {
  initialVoiceActivity,
  latestMessage,
  mergeSegment,
  showsTypingBubble,
  visibleEntries,
  type TranscriptGroup,
  type TranscriptMessage,
} from "./transcript";

const msg = (over: Partial<TranscriptMessage>): TranscriptMessage => ({
  text: "",
  timestamp: 0,
  sessionId: 7,
  messageId: 1,
  isFinal: false,
  source: "user",
  ...over,
});

const mergeAll = (list: TranscriptMessage[], start: TranscriptGroup[] = []) => list.reduce(mergeSegment, start);

describe("meeting transcript merge", () => {
  it("follows the partials of one utterance into one group until the final settles it", () => {
    const steps = [
      msg({ messageId: 1, text: "Hel" }),
      msg({ messageId: 2, text: "Hello" }),
      msg({ messageId: 3, text: "Hello wor" }),
      msg({ messageId: 4, text: "Hello world.", isFinal: true }),
    ];
    let groups: TranscriptGroup[] = [];
    const shown: [string, boolean][] = [];
    for (const s of steps) {
      groups = mergeSegment(groups, s);
      const e = visibleEntries(groups);
      shown.push([e[0].message.text, e[0].message.isFinal]);
    }
    expect(groups).toHaveLength(1);
    expect(groups[0].sessionKey).toBe("user-7");
    expect(shown).toEqual([
      ["Hel", false],
      ["Hello", false],
      ["Hello wor", false],
      ["Hello world.", true],
    ]);
  });

  it("puts a result that arrives out of order in place and shows the highest message", () => {
    const groups = mergeAll([msg({ messageId: 1, text: "a" }), msg({ messageId: 3, text: "abc" }), msg({ messageId: 2, text: "ab" })]);
    expect(groups[0].messages.map((m) => m.messageId)).toEqual([1, 2, 3]);
    expect(latestMessage(groups[0])?.text).toBe("abc");
    // The late message settles the earlier partials of its own utterance too.
    expect(groups[0].messages.map((m) => m.isFinal)).toEqual([true, false, true]);
  });

  it("replaces a message that comes again with the same number", () => {
    const groups = mergeAll([msg({ messageId: 1, text: "first" }), msg({ messageId: 1, text: "again" })]);
    expect(groups[0].messages).toHaveLength(1);
    expect(groups[0].messages[0].text).toBe("again");
  });

  it("settles an unfinished utterance of the same source when the next one starts, not the other source's", () => {
    const groups = mergeAll([
      msg({ sessionId: 7, messageId: 2, text: "seven so far" }),
      msg({ source: "system", sessionId: 100, messageId: 1, text: "system partial" }),
      msg({ sessionId: 8, messageId: 1, text: "eight" }),
    ]);
    const byKey = Object.fromEntries(groups.map((g) => [g.sessionKey, latestMessage(g)!]));
    expect(groups.map((g) => g.sessionKey)).toEqual(["user-7", "system-100", "user-8"]);
    expect(byKey["user-7"]).toMatchObject({ text: "seven so far", isFinal: true });
    expect(byKey["system-100"]).toMatchObject({ isFinal: false });
    expect(byKey["user-8"]).toMatchObject({ text: "eight", isFinal: false });
  });

  it("hides groups whose latest text is blank and labels each new minute once", () => {
    const groups = mergeAll([
      msg({ sessionId: 1, text: "one", timestamp: 60_000, isFinal: true }),
      msg({ sessionId: 2, text: "   ", timestamp: 61_000, isFinal: true }),
      msg({ sessionId: 3, text: "three", timestamp: 119_999, isFinal: true }),
      msg({ sessionId: 4, text: "four", timestamp: 120_000, isFinal: true }),
    ]);
    expect(groups).toHaveLength(4);
    expect(visibleEntries(groups).map((e) => [e.message.text, e.showsTime])).toEqual([
      ["one", true],
      ["three", false],
      ["four", true],
    ]);
  });

  it.each([
    ["inactive source", false, [], false],
    ["active, nothing shown", true, [], true],
    ["active with a partial of its own", true, [msg({ text: "x" })], false],
    ["active with only final results", true, [msg({ text: "x", isFinal: true })], true],
    ["active with a partial of the other source", true, [msg({ source: "system", text: "x" })], true],
  ])("draws the typing bubble for the microphone: %s", (_n, active, list, expected) => {
    const activity = { ...initialVoiceActivity, user: { isActive: active, sessionId: 1 } };
    expect(showsTypingBubble(mergeAll(list), activity, "user")).toBe(expected);
  });
});
