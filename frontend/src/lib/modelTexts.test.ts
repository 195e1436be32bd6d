import { describe, expect, it } from "vitest";
import { downloadFailureText, formatModelSize, modelDescription, modelDisplayName, singleLanguage } from "./modelTexts";
import { SPEECH_LANGUAGES } from "./speechLanguages";
import type { ModelInfo } from "../stores/modelStore";

const model = (extra: Partial<ModelInfo>): ModelInfo => ({
  id: "m", name: "Model M", description: "From the catalogue", is_downloaded: false, is_downloading: false, ...extra,
});
const texts: Record<string, string> = {
  "onboarding.models.m.name": "Translated M",
  "onboarding.models.m.description": "Translated description",
  "onboarding.models.empty.name": "",
};
const lookup = (k: string) => texts[k] || undefined;

describe("model texts", () => {
  it.each([
    ["Failed to download model: HTTP 404 Not Found", "notFound"],
    ["Failed to download model: HTTP 403 Forbidden", "refused status=403 Forbidden"],
    ["Could not resolve host: models.example.org (Couldn't resolve host name)", "unreachable"],
    ["Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server", "unreachable"],
    ["Operation timed out after 30000 milliseconds", "unreachable"],
    ["No space left on device", "diskFull"],
    ["Download incomplete: expected 10 bytes, got 4 bytes", "incomplete"],
    ["transfer closed with 7600 bytes remaining to read (Transferred a partial file)", "incomplete"],
    ["Download does not continue the file: asked for the bytes from 5 on, the server sent bytes 0-9/10", "mismatch"],
    ["Downloaded file is not a usable model: not a ggml Whisper model (bad magic)", "notModel"],
    ["Failed to extract archive: Truncated tar archive", "Failed to extract archive: Truncated tar archive"],
  ])("says why %j failed in plain words", (reason, expected) => {
    const t = (key: string, options?: Record<string, unknown>) =>
      key.replace("modelSelector.failure.", "") + (options ? ` status=${String(options.status)}` : "");
    expect(downloadFailureText(reason, t)).toBe(expected);
  });
  it.each([
    [0, null], [-3, null], [undefined, null], [Number.NaN, null], [Infinity, null], ["42", null],
    [42, "42.0 MB"], [99.94, "99.9 MB"], [150, "150 MB"], [1023, "1,023 MB"],
    [1024, "1.0 GB"], [1536, "1.5 GB"], [10240, "10 GB"], [20480.4, "20 GB"],
  ])("size %s MB reads %s", (mb, text) => {
    expect(formatModelSize(mb, "en-US")).toBe(text);
  });

  it("uses the locale's number format", () => {
    expect(formatModelSize(1536, "de-DE")).toBe("1,5 GB");
  });

  it("names a model by its translation when there is a non-empty one", () => {
    expect(modelDisplayName(model({}), lookup)).toBe("Translated M");
    expect(modelDisplayName(model({ id: "empty", name: "Plain" }), lookup)).toBe("Plain");
    expect(modelDescription(model({}), lookup)).toBe("Translated description");
    expect(modelDescription(model({ id: "other" }), lookup)).toBe("From the catalogue");
  });

  it("describes a custom model as unsupported whatever translations exist", () => {
    expect(modelDescription(model({ is_custom: true }), lookup)).toBe("Not officially supported");
  });

  it.each([
    [["yue"], "Cantonese"],
    [["xx"], "xx"],
    [["en", "de"], null],
    [[], null],
    [undefined, null],
  ])("languages %j give %s", (langs, label) => {
    expect(singleLanguage(model({ supported_languages: langs as string[] | undefined }))).toBe(label);
  });

  it("lists 102 speech languages, auto first, with unique codes", () => {
    expect(SPEECH_LANGUAGES).toHaveLength(102);
    expect(SPEECH_LANGUAGES[0]).toEqual({ value: "auto", label: "Auto Detect" });
    expect(new Set(SPEECH_LANGUAGES.map((l) => l.value)).size).toBe(102);
    expect(SPEECH_LANGUAGES.at(-1)).toEqual({ value: "su", label: "Sundanese" });
  });
});
