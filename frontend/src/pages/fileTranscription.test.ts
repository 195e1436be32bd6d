import { describe, expect, it } from "vitest";
import {
  clockTime,
  fileEntryName,
  fileNameOf,
  isAcceptedFile,
  isTimedList,
  isTooLarge,
  isVideoFile,
  joinSegments,
  LatestRequest,
  MAX_FILE_BYTES,
  segmentTimeLabel,
} from "./fileTranscription";

describe("file transcription rules", () => {
  it.each([
    ["/home/u/Talk.MP3", "Talk.MP3", true, false],
    ["C:\\media\\clip.MoV", "clip.MoV", true, true],
    ["/x/notes.txt", "notes.txt", false, false],
    ["/x/README", "README", false, false],
    ["/x/mp3", "mp3", true, false],
    ["song.tar.ogg", "song.tar.ogg", true, false],
  ])("takes %s as %s (accepted %s, video %s)", (path, name, accepted, video) => {
    expect(fileNameOf(path)).toBe(name);
    expect(isAcceptedFile(name)).toBe(accepted);
    expect(isVideoFile(name)).toBe(video);
  });

  it.each([
    [0, false],
    [104857600, false],
    [104857601, true],
  ])("takes a file of %d bytes as too large: %s", (bytes, tooLarge) => {
    expect(MAX_FILE_BYTES).toBe(104857600);
    expect(isTooLarge(bytes)).toBe(tooLarge);
  });

  it.each([
    [{ index: 0, text: "a", start_time_sec: 3725.9, end_time_sec: 3730 }, "1:02:05 - 1:02:10"],
    [{ index: 0, text: "a", start_time_sec: 65 }, "1:05"],
    [{ index: 0, text: "a", end_time_sec: 4 }, "0:00 - 0:04"],
    [{ index: 0, text: "a" }, null],
    [{ index: 0, text: "a", start_time_sec: null, end_time_sec: null }, null],
  ])("labels %o as %j", (segment, label) => {
    expect(segmentTimeLabel(segment)).toBe(label);
  });

  it.each([
    [-3, "0:00"],
    [59.99, "0:59"],
    [3600, "1:00:00"],
  ])("writes %d seconds as %s", (s, text) => expect(clockTime(s)).toBe(text));

  it("draws one untimed segment as a block and two untimed ones as rows", () => {
    expect(isTimedList([{ index: 0, text: "one" }])).toBe(false);
    expect(isTimedList([{ index: 0, text: "one" }, { index: 1, text: "two" }])).toBe(true);
    expect(isTimedList([{ index: 0, text: "one", end_time_sec: 1 }])).toBe(true);
    expect(joinSegments([{ index: 0, text: "one" }, { index: 1, text: "two" }])).toBe("one\ntwo");
    expect(joinSegments([])).toBe("");
  });

  it.each([
    ["File: interview.m4a", "interview.m4a"],
    ["File:interview.m4a", "File:interview.m4a"],
  ])("lists %j as %j", (title, name) => expect(fileEntryName(title)).toBe(name));

  it("lets only the latest of overlapping requests write its result", () => {
    const r = new LatestRequest();
    const first = r.begin();
    const second = r.begin();
    expect(r.isLatest(first)).toBe(false);
    expect(r.isLatest(second)).toBe(true);
    r.invalidate();
    expect(r.isLatest(second)).toBe(false);
  });
});
