// Every setting that once had to be edited in the settings file, changed
// through its control in the application's own engine and read back from the
// real back end.
//
// Usage: node advanced.webkit.mjs <vellacor executable>   (needs DISPLAY)
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { binaryFromArgs, startApp, until } from "./harness.mjs";

function binding(id, keys) {
  return { id, name: id, description: id, default_binding: keys, current_binding: keys };
}

const SEED = {
  bindings: {
    transcribe: binding("transcribe", "ctrl+alt+j"),
    transcribe_with_post_process: binding("transcribe_with_post_process", "ctrl+alt+l"),
    cancel: binding("cancel", "escape"),
    toggle_chat: binding("toggle_chat", "ctrl+alt+u"),
  },
  push_to_talk: false,
  audio_feedback: false,
  keyboard_implementation: "framework",
  post_process_enabled: true,
  post_process_provider_id: "custom",
  debug_mode: true,
  stt_backend: "remote_ws",
};

let app;
const call = (name, ...args) => app.call(name, ...args);
const stored = async () => {
  const r = await call("getAppSettings");
  assert.equal(r.status, "ok", JSON.stringify(r));
  return r.data;
};

const find = (css) => app.find(css);
const click = (css) => app.click(css);
const type = (css, text) => app.type(css, text);
const choose = (testId, label) => app.choose(testId, label);
// The switch itself is visually hidden; a click on it is what a click on its
// label does.
const flip = async (testId) => {
  await find(`[data-testid="${testId}"]`);
  await app.run(`document.querySelector(arguments[0]).click()`, `[data-testid="${testId}"]`);
};
// A slider moved to `value` and let go.
const slide = async (testId, value) => {
  await find(`[data-testid="${testId}"]`);
  await app.run(
    `const el = document.querySelector(arguments[0]);
     const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
     set.call(el, arguments[1]);
     el.dispatchEvent(new Event("input", { bubbles: true }));
     el.dispatchEvent(new Event("change", { bubbles: true }));`,
    `[data-testid="${testId}"]`,
    String(value),
  );
};

async function openSection(id, testId) {
  if (!(await app.run(`return !!document.querySelector('[data-section]')`))) await click('[data-testid="open-settings"]');
  await click(`[data-section="${id}"]`);
  await find(`[data-testid="${testId}"]`);
}

let toolDir;
let sink;

before(async () => {
  // A typing program that exists only for this run, so that the list of
  // tools found on PATH is known.
  toolDir = mkdtempSync(join(tmpdir(), "vellacor-tools-"));
  writeFileSync(join(toolDir, "xdotool"), "#!/bin/sh\nexit 0\n");
  chmodSync(join(toolDir, "xdotool"), 0o755);
  app = await startApp({
    binary: binaryFromArgs(),
    files: { "data/com.vellacor.app/settings_store.json": JSON.stringify({ settings: SEED }) },
    env: { PATH: `${toolDir}:${process.env.PATH}` },
  });
  await app.run(`localStorage.setItem("vellacor_tutorial_v1", "1"); window.__beforeReload = true; location.reload();`);
  await until("the main page after reload", () =>
    app.run("return !window.__beforeReload && document.documentElement.dataset.ready ? true : null"),
  );
  const outputs = await call("getAvailableOutputDevices");
  assert.equal(outputs.status, "ok", JSON.stringify(outputs));
  sink = outputs.data.map((d) => d.name).find((n) => n !== "Default" && n !== "default");
});

after(async () => {
  await app?.stop();
  if (toolDir) rmSync(toolDir, { recursive: true, force: true });
});

// One row per control: where it is, what the user does, and what the back end
// holds afterwards.
const CASES = [
  { field: "mute_while_recording", section: "general", act: () => flip("toggle-mute_while_recording"), want: true },
  { field: "audio_feedback", section: "general", act: () => flip("toggle-audio_feedback"), want: true },
  // Needs the feedback sounds on (the row above).
  { field: "audio_feedback_volume", section: "general", act: () => slide("feedback-volume", 0.5), want: 0.5 },
  {
    field: "selected_output_device",
    section: "general",
    act: () => choose("device-selected_output_device", sink),
    want: () => sink,
  },
  {
    field: "selected_system_audio_device",
    section: "general",
    act: () => choose("device-selected_system_audio_device", sink),
    want: () => sink,
  },
  { field: "paste_method", section: "general", act: () => choose("choice-paste_method", "Direct typing"), want: "direct" },
  { field: "typing_tool", section: "general", act: () => choose("choice-typing_tool", "xdotool"), want: "xdotool" },
  {
    field: "external_script_path",
    section: "general",
    act: () => type('[data-testid="external-script-path"]', "  /opt/paste-it.sh \uE007"),
    want: "/opt/paste-it.sh",
  },
  {
    field: "clipboard_handling",
    section: "general",
    act: () => choose("choice-clipboard_handling", "Don’t modify clipboard"),
    want: "dont_modify",
  },
  {
    field: "show_clipboard_notification",
    section: "general",
    act: () => flip("toggle-show_clipboard_notification"),
    want: false,
  },
  { field: "auto_submit", section: "general", act: () => flip("toggle-auto_submit"), want: true },
  { field: "auto_submit_key", section: "general", act: () => choose("choice-auto_submit_key", "Ctrl+Enter"), want: "ctrl_enter" },
  { field: "append_trailing_space", section: "general", act: () => flip("toggle-append_trailing_space"), want: true },
  { field: "start_hidden", section: "general", act: () => flip("toggle-start_hidden"), want: true },
  {
    field: "custom_filler_words",
    section: "general",
    act: async () => {
      await type('[data-testid="filler-word-input"]', "  you   know\uE007");
      await until("the first filler", async () => (await stored()).custom_filler_words?.length === 1);
      await type('[data-testid="filler-word-input"]', "UM\uE007");
    },
    want: ["you know", "UM"],
  },
  {
    field: "stt_ws_post_process_enabled",
    section: "general",
    act: () => flip("toggle-stt_ws_post_process_enabled"),
    want: false,
  },
  {
    field: "model_unload_timeout",
    section: "models",
    act: () => choose("choice-model_unload_timeout", "After 5 minutes"),
    want: "min5",
  },
  {
    field: "supports_structured_output",
    section: "postprocessing",
    act: () => flip("pp-structured-output"),
    read: (s) => s.post_process_providers.find((p) => p.id === "custom").supports_structured_output,
    want: true,
  },
];

const SECTION_IDS = { general: "general-settings", models: "models-settings", postprocessing: "post-processing-settings" };

describe("controls for every setting", () => {
  it("finds a named output device to choose", () => {
    assert.ok(sink, "the test sound server offers no named output device");
  });

  for (const c of CASES) {
    it(`changes ${c.field} through its control`, async () => {
      await openSection(c.section, SECTION_IDS[c.section]);
      const read = c.read ?? ((s) => s[c.field]);
      const want = typeof c.want === "function" ? c.want() : c.want;
      assert.notDeepEqual(read(await stored()), want, "the seed already holds the value");
      await c.act();
      await until(`${c.field} = ${JSON.stringify(want)}`, async () => {
        const v = read(await stored());
        return typeof want === "number" ? Math.abs(v - want) < 1e-6 : JSON.stringify(v) === JSON.stringify(want);
      });
    });
  }

  it("puts the built-in filler words back", async () => {
    await openSection("general", "general-settings");
    await click('[data-testid="filler-words-reset"]');
    await until("no list of its own", async () => (await stored()).custom_filler_words === null);
    await find('[data-testid="filler-words-builtin"]');
  });

  it("shows no cancel shortcut row among the debug settings on Linux", async () => {
    await openSection("debug", "debug-settings");
    await find('[data-testid="paste-delay"]');
    assert.equal(await app.run(`return !!document.querySelector('[data-testid="shortcut-cancel"]')`), false);
  });
});
