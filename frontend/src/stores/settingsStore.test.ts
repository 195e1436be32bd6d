import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// The back end, one answer per call, released by the test in any order.
const calls: { name: string; args: unknown[]; answer: (r: unknown) => void; fail: (e: unknown) => void }[] = [];
vi.mock("../generated/commands", () => {
  const commands = new Proxy(
    {},
    {
      get: (_t, name: string) =>
        (...args: unknown[]) =>
          new Promise((answer, fail) => calls.push({ name, args, answer, fail })),
    },
  );
  return { commands };
});

const { useSettingsStore, withDefaultDevice, DEFAULT_DEVICE } = await import("./settingsStore");
const store = () => useSettingsStore.getState();
const tick = () => new Promise((r) => setTimeout(r, 0));
const lastCall = (name: string) => {
  const c = calls.filter((x) => x.name === name).at(-1);
  if (!c) throw new Error(`no call of ${name}; calls: ${calls.map((x) => x.name).join(", ")}`);
  return c;
};
const ok = (data: unknown = null) => ({ status: "ok", data });
const refused = (error: string) => ({ status: "error", error });

const RECORD = {
  push_to_talk: false,
  sound_theme: "marimba",
  selected_microphone: "USB Mic",
  bindings: {
    transcribe: { id: "transcribe", name: "Transcribe", description: "", default_binding: "fn", current_binding: "ctrl+space" },
  },
};

async function loaded(record: Record<string, unknown> = RECORD) {
  const p = store().refreshSettings();
  lastCall("getAppSettings").answer(ok(structuredClone(record)));
  await p;
}

let errors: ReturnType<typeof vi.spyOn>;
let warnings: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  calls.length = 0;
  useSettingsStore.setState({ settings: null, defaultSettings: null, isLoading: true, isUpdating: {}, postProcessModelOptions: {} });
  errors = vi.spyOn(console, "error").mockImplementation(() => {});
  warnings = vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe("reading the record", () => {
  it("completes the four settings a stored record may lack", async () => {
    await loaded({ bindings: {}, selected_microphone: null });
    expect(store().settings).toMatchObject({
      always_on_microphone: false,
      selected_microphone: "Default",
      clamshell_microphone: "Default",
      selected_output_device: "Default",
    });
    expect(store().isLoading).toBe(false);
  });

  it.each([
    ["an error answer", (c: (typeof calls)[0]) => c.answer(refused("unreadable"))],
    ["a failed call", (c: (typeof calls)[0]) => c.fail(new Error("bridge gone"))],
  ])("keeps the old copy on %s and stops loading", async (_what, answer) => {
    await loaded();
    const p = store().refreshSettings();
    answer(lastCall("getAppSettings"));
    await p;
    expect(store().settings?.sound_theme).toBe("marimba");
    expect(store().isLoading).toBe(false);
    expect(errors).toHaveBeenCalledWith("Failed to load settings:", expect.anything());
  });
});

describe("device lists", () => {
  it("put one default entry first and hide the back end's own default entries", () => {
    const list = withDefaultDevice([
      { index: "0", name: "default", is_default: true },
      { index: "1", name: "USB Mic", is_default: false },
      { index: "2", name: "Default", is_default: false },
      { index: "3", name: "Built-in", is_default: false },
    ]);
    expect(list.map((d) => d.name)).toEqual(["Default", "USB Mic", "Built-in"]);
    expect(list[0]).toEqual({ index: "default", name: "Default", is_default: true });
  });

  it.each([
    ["an error answer", (c: (typeof calls)[0]) => c.answer(refused("no server"))],
    ["a failed call", (c: (typeof calls)[0]) => c.fail(new Error("gone"))],
  ])("fall back to the default entry alone on %s", async (_what, answer) => {
    useSettingsStore.setState({ audioDevices: [DEFAULT_DEVICE, { index: "1", name: "Old", is_default: false }] });
    const p = store().refreshAudioDevices();
    answer(lastCall("getAvailableMicrophones"));
    await p;
    expect(store().audioDevices).toEqual([DEFAULT_DEVICE]);
  });
});

describe("changing a setting", () => {
  it("shows the value at once, sends it and keeps it when accepted", async () => {
    await loaded();
    const p = store().updateSetting("push_to_talk", true);
    expect(store().settings?.push_to_talk).toBe(true);
    expect(store().isUpdatingKey("push_to_talk")).toBe(true);
    const c = lastCall("changePttSetting");
    expect(c.args).toEqual([true]);
    c.answer(ok());
    await p;
    expect(store().settings?.push_to_talk).toBe(true);
    expect(store().isUpdatingKey("push_to_talk")).toBe(false);
  });

  it.each([
    ["an error answer", (c: (typeof calls)[0]) => c.answer(refused("Invalid sound theme"))],
    ["a failed call", (c: (typeof calls)[0]) => c.fail(new Error("bridge gone"))],
  ])("puts this setting alone back on %s", async (_what, answer) => {
    await loaded();
    const p = store().updateSetting("sound_theme", "pop");
    useSettingsStore.setState((s) => ({ settings: { ...s.settings!, push_to_talk: true } }));
    answer(lastCall("changeSoundThemeSetting"));
    await p;
    expect(store().settings?.sound_theme).toBe("marimba");
    expect(store().settings?.push_to_talk).toBe(true);
    expect(store().isUpdatingKey("sound_theme")).toBe(false);
    expect(errors).toHaveBeenCalledWith("Failed to update setting sound_theme:", expect.anything());
  });

  it.each([
    ["selected_microphone", "setSelectedMicrophone", "Default", "default"],
    ["selected_microphone", "setSelectedMicrophone", null, "default"],
    ["selected_microphone", "setSelectedMicrophone", "USB Mic", "USB Mic"],
    ["selected_system_audio_device", "setSelectedSystemAudioDevice", "Default", "default"],
    ["selected_system_audio_device", "setSelectedSystemAudioDevice", null, "default"],
    ["selected_system_audio_device", "setSelectedSystemAudioDevice", "Speakers", "Speakers"],
  ])("%s: sends the device %j as %j", async (field, command, value, sent) => {
    await loaded();
    const p = store().updateSetting(field, value);
    const c = lastCall(command);
    expect(c.args).toEqual([sent]);
    c.answer(ok());
    await p;
    expect(store().settings?.[field]).toBe(value);
  });

  it.each([
    ["custom_filler_words", "updateCustomFillerWords", ["um"]],
    ["custom_filler_words", "updateCustomFillerWords", null],
    ["stt_ws_post_process_enabled", "changeSttWsPostProcessEnabledSetting", true],
  ])("%s goes through %s", async (field, command, value) => {
    await loaded();
    const p = store().updateSetting(field, value);
    const c = lastCall(command);
    expect(c.args).toEqual([value]);
    c.answer(ok());
    await p;
    expect(store().settings?.[field]).toEqual(value);
    expect(warnings).not.toHaveBeenCalled();
  });

  // The unload-timeout command cannot fail and answers nothing at all.
  it("keeps an unload timeout the back end took without an answer; a broken bridge puts it back", async () => {
    await loaded({ ...RECORD, model_unload_timeout: "never" });
    let p = store().updateSetting("model_unload_timeout", "min5");
    let c = lastCall("setModelUnloadTimeout");
    expect(c.args).toEqual(["min5"]);
    c.answer(undefined);
    await p;
    expect(store().settings?.model_unload_timeout).toBe("min5");
    expect(errors).not.toHaveBeenCalled();

    p = store().updateSetting("model_unload_timeout", "hour1");
    c = lastCall("setModelUnloadTimeout");
    c.fail(new Error("bridge gone"));
    await p;
    expect(store().settings?.model_unload_timeout).toBe("min5");
  });

  it("changes bindings and the model in the copy only; warns for a name without a command", async () => {
    await loaded();
    await store().updateSetting("selected_model", "tiny");
    await store().updateSetting("bindings", {});
    expect(calls.map((c) => c.name)).toEqual(["getAppSettings"]);
    expect(warnings).not.toHaveBeenCalled();
    await store().updateSetting("no_such_setting", 1);
    expect(warnings).toHaveBeenCalledWith("No handler for setting: no_such_setting");
    expect(store().settings?.selected_model).toBe("tiny");
  });

  it("resets to the default, a device default of none sending 'default'; without defaults it does nothing", async () => {
    await loaded();
    await store().resetSetting("sound_theme");
    expect(calls.length).toBe(1);
    useSettingsStore.setState({ defaultSettings: { bindings: {}, clamshell_microphone: null, sound_theme: "marimba" } });
    const p = store().resetSetting("clamshell_microphone");
    await tick();
    const c = lastCall("setClamshellMicrophone");
    expect(c.args).toEqual(["default"]);
    c.answer(ok());
    await p;
  });
});

// Two changes of one setting in flight, answered in every order and outcome.
describe("overlapping changes of one setting", () => {
  type Outcome = "ok" | "refused";
  const cases: [string, Outcome, Outcome, "first" | "second", unknown, string][] = [
    // name, first outcome, second outcome, which answers first, value shown at the end, why
    ["older refusal after newer acceptance", "refused", "ok", "second", "custom", "a stale answer must not undo the newer choice"],
    ["older refusal before newer acceptance", "refused", "ok", "first", "custom", "the newer choice is still pending"],
    ["newer refusal, older accepted first", "ok", "refused", "first", "pop", "the back end holds the older choice"],
    ["newer refusal, older accepted later", "ok", "refused", "second", "pop", "the older choice is accepted after all"],
    ["both refused, older last", "refused", "refused", "second", "marimba", "the stored value never changed"],
    ["both refused, newer last", "refused", "refused", "first", "marimba", "never the refused older value"],
    ["both accepted, older last", "ok", "ok", "second", "custom", "the newer choice stays"],
  ];
  it.each(cases)("%s", async (_name, first, second, order, shown) => {
    await loaded();
    const a = store().updateSetting("sound_theme", "pop");
    const b = store().updateSetting("sound_theme", "custom");
    const [ca, cb] = calls.filter((c) => c.name === "changeSoundThemeSetting");
    const reply = (c: (typeof calls)[0], o: Outcome) => c.answer(o === "ok" ? ok() : refused("Invalid theme"));
    const steps: [typeof ca, Outcome][] = order === "first" ? [[ca, first], [cb, second]] : [[cb, second], [ca, first]];
    reply(steps[0][0], steps[0][1]);
    await tick();
    expect(store().isUpdatingKey("sound_theme")).toBe(true);
    reply(steps[1][0], steps[1][1]);
    await Promise.all([a, b]);
    expect(store().settings?.sound_theme).toBe(shown);
    expect(store().isUpdatingKey("sound_theme")).toBe(false);
  });

  it("keys are independent", async () => {
    await loaded();
    const a = store().updateSetting("sound_theme", "pop");
    const b = store().updateSetting("push_to_talk", true);
    lastCall("changePttSetting").answer(ok());
    await b;
    expect(store().isUpdatingKey("push_to_talk")).toBe(false);
    expect(store().isUpdatingKey("sound_theme")).toBe(true);
    lastCall("changeSoundThemeSetting").answer(refused("no"));
    await a;
    expect(store().settings).toMatchObject({ sound_theme: "marimba", push_to_talk: true });
  });
});

describe("changing a binding", () => {
  it.each([
    ["an error answer", refused("Shortcut taken"), "Shortcut taken"],
    ["success false with a text", ok({ success: false, error: "Invalid key" }), "Invalid key"],
    ["success false without a text", ok({ success: false, binding: null, error: null }), "Failed to update binding"],
  ])("raises the failure and restores the combination on %s", async (_what, answer, raised) => {
    await loaded();
    const p = store().updateBinding("transcribe", "ctrl+alt+k");
    expect(store().settings?.bindings.transcribe.current_binding).toBe("ctrl+alt+k");
    expect(store().isUpdatingKey("binding_transcribe")).toBe(true);
    lastCall("changeBinding").answer(answer);
    await expect(p).rejects.toBe(raised);
    expect(store().settings?.bindings.transcribe.current_binding).toBe("ctrl+space");
    expect(store().isUpdatingKey("binding_transcribe")).toBe(false);
  });

  it("keeps an accepted combination", async () => {
    await loaded();
    const p = store().updateBinding("transcribe", "ctrl+alt+k");
    const c = lastCall("changeBinding");
    expect(c.args).toEqual(["transcribe", "ctrl+alt+k"]);
    c.answer(ok({ success: true, binding: null, error: null }));
    await p;
    expect(store().settings?.bindings.transcribe.current_binding).toBe("ctrl+alt+k");
  });

  it("a late refusal of an older combination leaves the newer one", async () => {
    await loaded();
    const a = store().updateBinding("transcribe", "ctrl+alt+k");
    const b = store().updateBinding("transcribe", "ctrl+alt+j");
    const [ca, cb] = calls.filter((c) => c.name === "changeBinding");
    cb.answer(ok({ success: true }));
    await b;
    ca.answer(ok({ success: false, error: "Invalid key" }));
    await expect(a).rejects.toBe("Invalid key");
    expect(store().settings?.bindings.transcribe.current_binding).toBe("ctrl+alt+j");
  });

  it("a reset reads the record again and shows the binding the back end put back", async () => {
    await loaded();
    const p = store().resetBinding("transcribe");
    expect(store().isUpdatingKey("binding_transcribe")).toBe(true);
    const c = lastCall("resetBinding");
    expect(c.args).toEqual(["transcribe"]);
    c.answer(ok({ success: true, binding: null, error: null }));
    await tick();
    const reset = structuredClone(RECORD);
    reset.bindings.transcribe.current_binding = "fn";
    lastCall("getAppSettings").answer(ok(reset));
    await p;
    expect(store().settings?.bindings.transcribe.current_binding).toBe("fn");
    expect(store().isUpdatingKey("binding_transcribe")).toBe(false);
  });
});

describe("post-processing providers", () => {
  it.each([
    ["accepted", (c: (typeof calls)[0]) => c.answer(ok())],
    ["refused", (c: (typeof calls)[0]) => c.answer(refused("Provider 'OpenAI' does not allow changing structured output"))],
  ])("a structured-output change %s ends with the stored record shown", async (what, answer) => {
    await loaded();
    const p = store().updatePostProcessStructuredOutput("custom", true);
    expect(store().isUpdatingKey("post_process_structured_output:custom")).toBe(true);
    const c = lastCall("changePostProcessStructuredOutputSetting");
    expect(c.args).toEqual(["custom", true]);
    answer(c);
    await tick();
    lastCall("getAppSettings").answer(ok(structuredClone(RECORD)));
    await p;
    expect(store().isUpdatingKey("post_process_structured_output:custom")).toBe(false);
    if (what === "refused") expect(errors).toHaveBeenCalledWith("Failed to update structured output:", expect.anything());
    else expect(errors).not.toHaveBeenCalled();
  });

  it("a key the back end keeps only for this run (its command answers an error) is still read back", async () => {
    await loaded({ ...RECORD, post_process_api_keys: { custom: "" } });
    const p = store().updatePostProcessApiKey("custom", "sk-new");
    lastCall("changePostProcessApiKeySetting").answer(refused("The API key could not be saved permanently"));
    await tick();
    lastCall("getAppSettings").answer(ok({ ...structuredClone(RECORD), post_process_api_keys: { custom: "********" } }));
    await p;
    expect(store().settings?.post_process_api_keys?.custom).toBe("********");
    expect(store().isUpdatingKey("post_process_api_key:custom")).toBe(false);
    expect(errors).toHaveBeenCalledWith("Failed to update post-process api key:", "The API key could not be saved permanently");
  });

  it("a failed model fetch answers an empty list and keeps the previous options", async () => {
    await loaded();
    store().setPostProcessModelOptions("custom", ["m1"]);
    const p = store().fetchPostProcessModels("custom");
    expect(store().isUpdatingKey("post_process_models_fetch:custom")).toBe(true);
    lastCall("fetchPostProcessModels").answer(refused("401"));
    expect(await p).toEqual([]);
    expect(store().postProcessModelOptions.custom).toEqual(["m1"]);
    expect(errors).toHaveBeenCalledWith("Failed to fetch models:", "401");
  });

  it("a base URL the back end refuses stops before the model is reset", async () => {
    await loaded();
    store().setPostProcessModelOptions("custom", ["m1"]);
    const p = store().updatePostProcessBaseUrl("custom", "http://x");
    lastCall("changePostProcessBaseUrlSetting").answer(refused("bad url"));
    await p;
    expect(calls.some((c) => c.name === "changePostProcessModelSetting")).toBe(false);
    expect(store().postProcessModelOptions.custom).toEqual(["m1"]);
    expect(errors).toHaveBeenCalledWith("Failed to persist base URL:", "bad url");
  });

  it("a refused provider choice puts the previous provider back", async () => {
    await loaded({ ...RECORD, post_process_provider_id: "openai" });
    const p = store().setPostProcessProvider("custom");
    expect(store().settings?.post_process_provider_id).toBe("custom");
    lastCall("setPostProcessProvider").answer(refused("unknown provider"));
    await p;
    expect(store().settings?.post_process_provider_id).toBe("openai");
    expect(store().isUpdatingKey("post_process_provider_id")).toBe(false);
  });
});
