// The settings sections in the application's own engine, against the real
// back end: history limit, the page's key recorder, a model download from a
// loopback server, the post-processing provider and prompts.
//
// Usage: node settings.webkit.mjs <vellacor executable>   (needs DISPLAY; VELLACOR_SETTINGS_MODEL
// names a tiny Whisper model)
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { binaryFromArgs, sleep, startApp, until } from "./harness.mjs";

const MODEL_ID = "whisper-large-v3-turbo-q4";
const MODEL_FILE = "ggml-large-v3-turbo-q4_0.bin";
// A tiny Whisper model (VELLACOR_SETTINGS_MODEL): a download is kept only when it is one.
const MODEL_BODY = readFileSync(process.env.VELLACOR_SETTINGS_MODEL ?? "");
const MODEL_SIZE = MODEL_BODY.length;

function binding(id, keys) {
  return { id, name: id, description: id, default_binding: keys, current_binding: keys };
}

// A record the strict reader takes: the three required fields plus what the
// tests start from. The page recorder is the one of the desktop service.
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
  history_limit: 5,
  recording_retention_period: "preserve_limit",
  post_process_enabled: true,
  debug_mode: true,
  experimental_enabled: true,
  stt_backend: "local",
  // A selected model does not stay loaded.
  model_unload_timeout: "immediately",
};

// 16 kHz mono 16-bit silence, a few hundred milliseconds.
function wav(samples = 4000) {
  const data = samples * 2;
  const b = Buffer.alloc(44 + data);
  b.write("RIFF", 0);
  b.writeUInt32LE(36 + data, 4);
  b.write("WAVEfmt ", 8);
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(1, 22);
  b.writeUInt32LE(16000, 24);
  b.writeUInt32LE(32000, 28);
  b.writeUInt16LE(2, 32);
  b.writeUInt16LE(16, 34);
  b.write("data", 36);
  b.writeUInt32LE(data, 40);
  return b;
}

// The model server: the first request trickles so that the page can show
// progress and cancel it; later requests honour "Range: bytes=N-" at once.
function modelServer() {
  const requests = [];
  const server = createServer((req, res) => {
    requests.push({ url: req.url, range: req.headers.range ?? null });
    if (req.url !== `/${MODEL_FILE}`) {
      res.writeHead(404).end();
      return;
    }
    const m = /^bytes=(\d+)-$/.exec(req.headers.range ?? "");
    const start = m ? Number(m[1]) : 0;
    const body = MODEL_BODY.subarray(start);
    res.writeHead(m ? 206 : 200, {
      "content-length": body.length,
      ...(m ? { "content-range": `bytes ${start}-${MODEL_SIZE - 1}/${MODEL_SIZE}` } : {}),
    });
    if (requests.length > 1) {
      res.end(body);
      return;
    }
    let at = 0;
    const timer = setInterval(() => {
      if (res.destroyed || at >= body.length) {
        clearInterval(timer);
        res.end();
        return;
      }
      res.write(body.subarray(at, at + 16384));
      at += 16384;
    }, 40);
    res.on("close", () => clearInterval(timer));
  });
  return { server, requests };
}

// An OpenAI-compatible provider that lists two models.
function providerServer() {
  const requests = [];
  const server = createServer((req, res) => {
    requests.push({ url: req.url, auth: req.headers.authorization ?? null });
    if (req.url === "/v1/models") {
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify({ object: "list", data: [{ id: "tiny-llm" }, { id: "small-llm" }] }));
      return;
    }
    res.writeHead(404).end();
  });
  return { server, requests };
}

const listen = (server) =>
  new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server.address().port)));

let app;
let models;
let provider;
let providerPort;

const call = (name, ...args) => app.call(name, ...args);
const stored = async () => {
  const r = await call("getAppSettings");
  assert.equal(r.status, "ok", JSON.stringify(r));
  return r.data;
};
const historyRows = async () => {
  const r = await call("getHistoryEntries");
  assert.equal(r.status, "ok", JSON.stringify(r));
  return r.data.length;
};

const find = (css) => app.find(css);
const click = (css) => app.click(css);
const type = (css, text) => app.type(css, text);
const choose = (testId, label) => app.choose(testId, label);
// Selects the field's text so that what is typed next replaces it (the
// WebDriver clear would also take the focus away, which commits some fields).
const selectAll = (css) => type(css, "\uE009a\uE000");
const attr = (css, name) =>
  app.run(`const el = document.querySelector(arguments[0]); return el ? el.getAttribute(arguments[1]) : null;`, css, name);
const text = (css) => app.run(`const el = document.querySelector(arguments[0]); return el ? el.textContent : null;`, css);
const keys = (actions) =>
  app.wd("POST", `/session/${app.session()}/actions`, { actions: [{ type: "key", id: "keyboard", actions }] });
const releaseKeys = () => app.wd("DELETE", `/session/${app.session()}/actions`);
const down = (value) => ({ type: "keyDown", value });
const up = (value) => ({ type: "keyUp", value });
const CONTROL = "\uE009";
const SHIFT = "\uE008";
const ESCAPE = "\uE00C";

// Clicks the box and presses Escape in the very moment it shows that it
// records, before anything else can happen in the page.
async function escapeAsRecordingBegins(box) {
  await app.run(`
    const box = document.querySelector(arguments[0]);
    window.__escapeAtRecording = false;
    const seen = new MutationObserver(() => {
      if (box.getAttribute("data-recording") !== "true") return;
      seen.disconnect();
      window.__escapeAtRecording = true;
      window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", code: "Escape" }));
    });
    seen.observe(box, { attributes: true, attributeFilter: ["data-recording"] });`, box);
  await click(box);
  await until("the Escape sent as recording began", () => app.run("return window.__escapeAtRecording === true"));
}
const ENTER = "\uE007";

async function openSection(id, testId) {
  // A test that failed half-way may have left another screen up.
  if (!(await app.run(`return !!document.querySelector('[data-section], [data-testid="open-settings"]')`))) await reload();
  if (!(await app.run(`return !!document.querySelector('[data-section]')`))) await click('[data-testid="open-settings"]');
  await click(`[data-section="${id}"]`);
  await find(`[data-testid="${testId}"]`);
}

async function reload() {
  await app.run(`window.__beforeReload = true; location.reload();`);
  await until("the main page after reload", () =>
    app.run("return !window.__beforeReload && document.documentElement.dataset.ready ? true : null"),
  );
}

// Whether a binding is registered with the desktop service now: suspending
// fails for one that is not. The probe leaves it registered again.
async function registered(id) {
  const r = await call("suspendBinding", id);
  if (r.status !== "ok") return false;
  assert.equal((await call("resumeBinding", id)).status, "ok");
  return true;
}

before(async () => {
  models = modelServer();
  const modelPort = await listen(models.server);
  provider = providerServer();
  providerPort = await listen(provider.server);
  app = await startApp({
    binary: binaryFromArgs(),
    files: {
      "data/com.vellacor.app/settings_store.json": JSON.stringify({ settings: SEED }),
      "talk.wav": wav(),
    },
    env: { VELLACOR_MODEL_DOWNLOAD_BASE_URL: `http://127.0.0.1:${modelPort}` },
  });
  await app.run(`localStorage.setItem("vellacor_tutorial_v1", "1");`);
  await reload();
  for (let i = 0; i < 3; i++) {
    const r = await call("saveFileTranscriptionToHistory", join(app.home, "talk.wav"), "talk.wav", `entry ${i}`, null);
    assert.equal(r.status, "ok", JSON.stringify(r));
  }
  assert.equal(await historyRows(), 3);
});

after(async () => {
  await app?.stop();
  models?.server.close();
  provider?.server.close();
});

describe("settings sections", () => {
  it("commit the history limit once, on Enter, and ask before a lower limit deletes entries", async () => {
    await openSection("general", "general-settings");
    const input = '[data-testid="history-limit-input"]';
    await selectAll(input);
    for (const digit of ["1", "5", "0"]) {
      await type(input, digit);
      await sleep(300);
      // Nothing is stored, so nothing is pruned, while the number is typed.
      assert.equal((await stored()).history_limit, 5, `after typing ${digit}`);
      assert.equal(await historyRows(), 3, `after typing ${digit}`);
    }
    await type(input, ENTER);
    await until("the limit of 150", async () => (await stored()).history_limit === 150);
    assert.equal(await historyRows(), 3);

    // A lower limit that would delete a row waits for the user.
    await selectAll(input);
    await type(input, "2" + ENTER);
    await find('[data-testid="history-limit-confirm"]');
    assert.match(await text('[data-testid="history-limit-confirm"]'), /deletes 1 older entries/);
    assert.equal((await stored()).history_limit, 150);
    await click('[data-testid="history-limit-keep"]');
    assert.equal(await app.run(`return document.querySelector(arguments[0]).value`, input), "150");
    assert.equal((await stored()).history_limit, 150);
    assert.equal(await historyRows(), 3);

    await selectAll(input);
    await type(input, "2" + ENTER);
    await click('[data-testid="history-limit-apply"]');
    await until("the limit of 2", async () => (await stored()).history_limit === 2);
    await until("two rows left", async () => (await historyRows()) === 2);

    // A higher limit deletes nothing and is not asked about; blur commits too.
    await selectAll(input);
    await type(input, "40");
    await app.run(`document.querySelector(arguments[0]).blur()`, input);
    await until("the limit of 40", async () => (await stored()).history_limit === 40);
  });

  it("ask before a retention period deletes entries, and delete nothing when declined", async () => {
    await openSection("general", "general-settings");
    // Turning clean-up off deletes nothing; a lower limit then deletes nothing either.
    await choose("choice-recording_retention_period", "Never");
    await until("no clean-up", async () => (await stored()).recording_retention_period === "never");
    const input = '[data-testid="history-limit-input"]';
    await selectAll(input);
    await type(input, "1" + ENTER);
    await until("the limit of 1", async () => (await stored()).history_limit === 1);
    const rows = await historyRows();
    assert.ok(rows >= 2, `${rows} rows: nothing for the period to delete`);

    await choose("choice-recording_retention_period", "Keep latest 1");
    await find('[data-testid="retention-confirm"]');
    assert.match(await text('[data-testid="retention-confirm"]'), new RegExp(`deletes ${rows - 1} older entries`));
    await sleep(500);
    assert.equal((await stored()).recording_retention_period, "never", "stored before the answer");
    assert.equal(await historyRows(), rows, "deleted before the answer");
    await click('[data-testid="retention-keep"]');
    await sleep(500);
    assert.equal((await stored()).recording_retention_period, "never");
    assert.equal(await historyRows(), rows, "deleted although declined");
    assert.match(await text('[data-testid="choice-recording_retention_period"]'), /Never/);

    await choose("choice-recording_retention_period", "Keep latest 1");
    await click('[data-testid="retention-apply"]');
    await until("the stored period", async () => (await stored()).recording_retention_period === "preserve_limit");
    await until("one row left", async () => (await historyRows()) === 1);

    // A period that deletes nothing now is stored without a question.
    await choose("choice-recording_retention_period", "After 3 days");
    await until("the period of three days", async () => (await stored()).recording_retention_period === "days3");
    assert.equal(await app.run(`return !!document.querySelector('[data-testid="retention-confirm"]')`), false);
    assert.equal(await historyRows(), 1);
  });

  it("draw Volume and Submit Key inactive while their switch is off, as a disabled row is drawn", async () => {
    await openSection("general", "general-settings");
    // The row's title and its control: inactive means dimmed and not usable.
    const look = (css) =>
      app.run(`const el = document.querySelector(arguments[0]);
        const row = el.closest("[data-setting-row]");
        const dimmed = (e) => { for (; e && e !== row.parentElement; e = e.parentElement) if (parseFloat(getComputedStyle(e).opacity) < 0.75) return true; return false; };
        const control = el.matches("input, button") ? el : el.querySelector("button[aria-haspopup]");
        return { title: dimmed(row.querySelector("h3")), control: dimmed(control), disabled: control.disabled };`, css);
    // The switch's box is visually hidden behind its track: a scripted click.
    const flip = (id) => app.run(`document.querySelector('[data-testid="' + arguments[0] + '"]').click()`, id);
    const cases = [
      ["toggle-audio_feedback", "audio_feedback", '[data-testid="feedback-volume"]'],
      ["toggle-auto_submit", "auto_submit", '[data-testid="choice-auto_submit_key"]'],
    ];
    for (const [toggle, field, control] of cases) {
      const on = async () => (await stored())[field] === true;
      if (await on()) {
        await flip(toggle);
        await until(`${field} off`, async () => !(await on()));
      }
      await until(`${field}: the inactive look`, async () => {
        const v = await look(control);
        return v.title && v.control && v.disabled;
      }, 5000).catch(async () => assert.fail(`${field} off: ${JSON.stringify(await look(control))}`));
      await flip(toggle);
      await until(`${field} on`, on);
      await until(`${field}: the active look`, async () => {
        const v = await look(control);
        return !v.title && !v.control && !v.disabled;
      }, 5000).catch(async () => assert.fail(`${field} on: ${JSON.stringify(await look(control))}`));
      await flip(toggle);
      await until(`${field} off again`, async () => !(await on()));
    }
  });

  it("record a combination from raw key events and restore the binding on Escape, blur and leaving", async () => {
    await openSection("general", "general-settings");
    const box = '[data-testid="shortcut-box-transcribe"]';
    assert.equal(await text(box), "Ctrl + Alt + J");
    assert.equal(await registered("transcribe"), true);

    // Modifiers keep their press order among themselves.
    await click(box);
    await until("recording", async () => (await attr(box, "data-recording")) === "true");
    assert.equal(await registered("transcribe"), false, "the binding is suspended while recording");
    await keys([down(SHIFT), down(CONTROL), down("k"), up("k"), up(CONTROL), up(SHIFT)]);
    await until("the stored combination", async () => (await stored()).bindings.transcribe.current_binding === "shift+ctrl+k");
    await until("idle box", async () => (await attr(box, "data-recording")) === "false");
    assert.equal(await text(box), "Shift + Ctrl + K");
    assert.equal(await registered("transcribe"), true, "a committed combination is registered");

    // Modifiers alone are sent as they are; the refusal is shown and the
    // previous combination registered again.
    await click(box);
    await until("recording", async () => (await attr(box, "data-recording")) === "true");
    await keys([down(CONTROL), down(SHIFT), up(SHIFT), up(CONTROL)]);
    await until("the refusal shown", async () => /Failed to set shortcut: /.test(await text("body")));
    await until("idle after the refusal", async () => (await attr(box, "data-recording")) === "false");
    assert.equal((await stored()).bindings.transcribe.current_binding, "shift+ctrl+k");
    assert.equal(await text(box), "Shift + Ctrl + K");
    assert.equal(await registered("transcribe"), true);

    // Escape puts the previous combination back.
    await click(box);
    await until("recording", async () => (await attr(box, "data-recording")) === "true");
    await keys([down(CONTROL), down("m"), down(ESCAPE), up(ESCAPE)]);
    await releaseKeys();
    await until("idle after Escape", async () => (await attr(box, "data-recording")) === "false");
    assert.equal((await stored()).bindings.transcribe.current_binding, "shift+ctrl+k");
    assert.equal(await text(box), "Shift + Ctrl + K");
    assert.equal(await registered("transcribe"), true);
    // Also an Escape pressed the moment the box shows it records.
    await escapeAsRecordingBegins(box);
    await until("idle after an early Escape", async () => (await attr(box, "data-recording")) === "false");
    assert.equal(await registered("transcribe"), true);

    // The window loses the focus mid-recording: the binding comes back.
    await click(box);
    await until("recording", async () => (await attr(box, "data-recording")) === "true");
    assert.equal(await registered("transcribe"), false);
    await app.run(`window.dispatchEvent(new Event("blur"))`);
    await until("idle after blur", async () => (await attr(box, "data-recording")) === "false");
    assert.equal(await registered("transcribe"), true);

    // A click elsewhere cancels as well.
    await click(box);
    await until("recording", async () => (await attr(box, "data-recording")) === "true");
    await click('[data-testid="general-settings"] section:last-of-type h2');
    await until("idle after a click outside", async () => (await attr(box, "data-recording")) === "false");
    assert.equal(await registered("transcribe"), true);

    // The row goes away mid-recording without a click (the tutorial takes
    // the window): the binding comes back too.
    await click(box);
    await until("recording", async () => (await attr(box, "data-recording")) === "true");
    assert.equal(await registered("transcribe"), false);
    await app.run(`window.dispatchEvent(new CustomEvent("vellacor:show-tutorial"))`);
    await until("the row gone", async () => !(await app.run(`return !!document.querySelector(arguments[0])`, box)));
    await until("the binding registered again", () => registered("transcribe"), 10000);
    assert.equal((await stored()).bindings.transcribe.current_binding, "shift+ctrl+k");
    await reload();
  });

  it("download a model from a loopback server with progress, cancel it, resume it and select it", async () => {
    await openSection("models", "models-settings");
    const card = `[data-testid="model-${MODEL_ID}"]`;
    assert.equal(await attr(card, "data-status"), "downloadable");
    await click(`${card} > *`);
    await until("downloading", async () => (await attr(card, "data-status")) === "downloading");
    await until("progress shown", async () => {
      const m = /Downloading (\d+)%/.exec((await text(card)) ?? "");
      return m && Number(m[1]) > 0 && Number(m[1]) < 100;
    });
    await click(`${card} [aria-label="Cancel download"]`);
    await until("back to downloadable", async () => (await attr(card, "data-status")) === "downloadable", 20000);
    assert.equal(models.requests.length, 1);

    await click(`${card} > *`);
    await until("downloaded", async () => (await attr(card, "data-status")) === "available", 30000);
    assert.equal(models.requests.length, 2);
    const resumedFrom = Number(/^bytes=(\d+)-$/.exec(models.requests[1].range ?? "")?.[1]);
    assert.ok(resumedFrom > 0 && resumedFrom < MODEL_SIZE, `resumed with ${models.requests[1].range}`);
    // It sits in the downloaded group now and can be selected.
    assert.ok(await app.run(`return !!document.querySelector('[data-testid="models-downloaded"] ${card}')`));
    await click(`${card} > *`);
    await until("active", async () => (await attr(card, "data-status")) === "active", 20000);
    assert.equal((await stored()).selected_model, MODEL_ID);
  });

  it("choose a custom provider, warn about a plain-HTTP address, fetch its models and store the key", async () => {
    await openSection("postprocessing", "post-processing-settings");
    await choose("pp-provider", "Custom");
    await until("custom selected", async () => (await stored()).post_process_provider_id === "custom");

    // The address is typed: a remote host in plain HTTP is warned about at once.
    const url = '[data-testid="pp-base-url"]';
    await selectAll(url);
    await type(url, "http://llm.example.net/v1");
    await find('[data-testid="pp-base-url-insecure"]');
    await selectAll(url);
    await type(url, `http://127.0.0.1:${providerPort}/v1`);
    assert.equal(await app.run(`return !!document.querySelector('[data-testid="pp-base-url-insecure"]')`), false);
    await app.run(`document.querySelector(arguments[0]).blur()`, url);
    await until("the stored base URL", async () => {
      const s = await stored();
      return s.post_process_providers.find((p) => p.id === "custom")?.base_url === `http://127.0.0.1:${providerPort}/v1`;
    });

    await selectAll('[data-testid="pp-api-key"]');
    await type('[data-testid="pp-api-key"]', "sk-local-test");
    await app.run(`document.querySelector('[data-testid="pp-api-key"]').blur()`);
    await until("the stored key, shown masked", async () => (await stored()).post_process_api_keys.custom === "********");

    await click('[data-testid="pp-model"] button[aria-label="Refresh models"]');
    await until("the fetched models", async () => provider.requests.some((r) => r.url === "/v1/models"));
    assert.equal(provider.requests.at(-1).auth, "Bearer sk-local-test");
    // Picking a fetched name through the creatable select stores it.
    await type('[data-testid="pp-model"] input', "tiny");
    await until("the option", () => app.run(`return [...document.querySelectorAll('[data-testid="pp-model"] [class*="option"]')].some((o) => o.textContent === "tiny-llm")`));
    await type('[data-testid="pp-model"] input', ENTER);
    await until("the stored model", async () => (await stored()).post_process_models.custom === "tiny-llm");

    // The on-device system model is not offered where the back end cannot reach it (Linux has none).
    await click('[data-testid="pp-provider"] button[aria-haspopup]');
    const offered = await until("the provider list", async () => {
      const labels = await app.run(`return [...document.querySelectorAll('[data-testid="pp-provider"] button[role="option"]')].map((o) => o.textContent.trim())`);
      return labels.length > 0 ? labels : null;
    });
    assert.ok(offered.includes("Custom"), offered.join(", "));
    assert.ok(!offered.includes("Apple Intelligence"), offered.join(", "));
    await click('[data-testid="pp-provider"] button[aria-haspopup]');
    await choose("pp-provider", "Custom");
    await find('[data-testid="pp-api-key"]');
  });

  it("create, update and delete a prompt", async () => {
    await openSection("postprocessing", "post-processing-settings");
    const before = (await stored()).post_process_prompts.length;
    await click('[data-testid="prompt-create-new"]');
    assert.equal(await attr('[data-testid="prompt-create"]', "disabled"), "");
    await type('[data-testid="prompt-name"]', "  Shorten  ");
    await type('[data-testid="prompt-text"]', "Make it short: ${output}");
    await click('[data-testid="prompt-create"]');
    const created = await until("the new prompt, selected", async () => {
      const s = await stored();
      const p = s.post_process_prompts.find((x) => x.name === "Shorten");
      return p && s.post_process_selected_prompt_id === p.id ? p : null;
    });
    assert.equal(created.prompt, "Make it short: ${output}");
    assert.equal((await stored()).post_process_prompts.length, before + 1);

    // Blanks around the label alone change nothing worth storing.
    await type('[data-testid="prompt-name"]', " ");
    assert.equal(await attr('[data-testid="prompt-update"]', "disabled"), "");
    await selectAll('[data-testid="prompt-name"]');
    await type('[data-testid="prompt-name"]', "Shorter");
    await click('[data-testid="prompt-update"]');
    await until("the renamed prompt", async () =>
      (await stored()).post_process_prompts.some((p) => p.id === created.id && p.name === "Shorter"),
    );

    await click('[data-testid="prompt-delete"]');
    await until("the prompt gone", async () => !(await stored()).post_process_prompts.some((p) => p.id === created.id));
    assert.equal((await stored()).post_process_prompts.length, before);
  });

  it("store the paste delay and the threshold once per release of the slider", async () => {
    await openSection("debug", "debug-settings");
    const moved = await app.run(`
      const el = document.querySelector('[data-testid="paste-delay"]');
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
      for (const v of ["70", "80", "90", "120"]) { set.call(el, v); el.dispatchEvent(new Event("input", { bubbles: true })); }
      return document.querySelector('[data-testid="paste-delay-value"]').textContent;`);
    assert.equal(moved, "120ms");
    await sleep(300);
    assert.equal((await stored()).paste_delay_ms, 60, "moving alone stores nothing");
    await app.run(`document.querySelector('[data-testid="paste-delay"]').dispatchEvent(new Event("change", { bubbles: true }))`);
    await until("the stored delay", async () => (await stored()).paste_delay_ms === 120);

    await app.run(`
      const el = document.querySelector('[data-testid="word-correction-threshold"]');
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
      set.call(el, "0.42"); el.dispatchEvent(new Event("input", { bubbles: true }));
      el.dispatchEvent(new Event("change", { bubbles: true }));`);
    await until("the stored threshold", async () => Math.abs((await stored()).word_correction_threshold - 0.42) < 1e-9);

    await choose("log-level", "Trace");
    await until("the stored log level", async () => (await stored()).log_level === "trace");

    // This build names no update host: no update setting, no checker in the
    // footer, and nothing is looked for.
    const shown = (css) => app.run(`return document.querySelector(arguments[0]) !== null`, css);
    assert.equal(await shown('[data-testid="toggle-log_level"], [data-testid="log-level"]'), true);
    assert.equal(await shown('[data-testid="toggle-update_checks_enabled"]'), false, "an update setting");
    assert.equal(await shown('[data-testid="update-checker"]'), false, "an update checker");
    assert.equal(await app.run(`return document.querySelector("footer")?.textContent.includes("•") ?? null`), false);
    assert.doesNotMatch(app.logText(), /Update check failed|Update .* is offered/);
  });

  it("switch the interface language and the theme from the About section", async () => {
    await openSection("about", "app-theme");
    await choose("app-theme", "Coffee");
    await until("the coffee theme", async () => (await app.run(`return document.documentElement.dataset.theme`)) === "coffee");
    assert.equal(await app.run(`return localStorage.getItem("vellacor-theme")`), "coffee");

    const sidebarName = () => app.run(`return document.querySelector("nav:has([data-section])").getAttribute("aria-label")`);
    assert.equal(await sidebarName(), "Settings sections");
    await choose("app-language", "Deutsch (German)");
    await until("German texts", async () => /Design der Anwendung/.test(await text("body")));
    await until("the stored language", async () => (await stored()).app_language === "de");
    assert.equal(await sidebarName(), "Einstellungsbereiche", "the sidebar's name for screen readers");
    await choose("app-language", "English (English)");
    await until("the stored language", async () => (await stored()).app_language === "en");
    await choose("app-theme", "System");
  });

  // Last: it switches every binding over to the native hook.
  it("record through the native hook after switching the keyboard implementation", async () => {
    await openSection("general", "general-settings");
    await choose("keyboard-implementation", "Kestu Keys");
    await until("the hook chosen", async () => (await stored()).keyboard_implementation === "kestu_keys");
    const box = '[data-testid="shortcut-box-toggle_chat"]';
    const before = (await stored()).bindings.toggle_chat.current_binding;

    await click(box);
    await until("recording", async () => (await attr(box, "data-recording")) === "true");
    // Keys pressed on the display, where only the hook sees them.
    execFileSync("xdotool", ["key", "--delay", "100", "ctrl+alt+y"]);
    const recorded = await until("the hook's combination stored", async () => {
      const now = (await stored()).bindings.toggle_chat.current_binding;
      return now !== before ? now : null;
    });
    assert.match(recorded, /ctrl/);
    assert.match(recorded, /\+y$/);
    await until("idle", async () => (await attr(box, "data-recording")) === "false");

    // Escape stops the hook's recording and keeps the binding, also when it
    // comes the moment the box shows it records.
    await escapeAsRecordingBegins(box);
    await until("idle after Escape", async () => (await attr(box, "data-recording")) === "false");
    assert.equal((await stored()).bindings.toggle_chat.current_binding, recorded);
    // The hook records nothing any more: a new recording can start.
    assert.equal((await call("startKestuKeysRecording", "toggle_chat")).status, "ok");
    assert.equal((await call("stopKestuKeysRecording")).status, "ok");
  });
});

// Without a system keyring a key is kept for the run only, and its command
// says so with an error: the page still shows what the back end holds.
describe("settings without a system keyring", () => {
  before(async () => {
    await app.stop();
    app = await startApp({
      binary: binaryFromArgs(),
      files: { "data/com.vellacor.app/settings_store.json": JSON.stringify({ settings: { ...SEED, post_process_provider_id: "custom" } }) },
      // The session bus, and with it the Secret Service, is out of reach.
      env: { DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/vellacor-bus" },
    });
    await app.run(`localStorage.setItem("vellacor_tutorial_v1", "1");`);
    await reload();
  });

  it("show the key the back end holds after clearing it, typing a new one and opening another section", async () => {
    await openSection("postprocessing", "post-processing-settings");
    const field = '[data-testid="pp-api-key"]';
    const pageKey = () => app.run(`return window.__VELLACOR_PAGE_TEST__.settingsStore.getState().settings.post_process_api_keys?.custom ?? null`);
    const leave = () => app.run(`document.querySelector(arguments[0]).blur()`, field);
    const settled = () => until("the field usable", async () => (await attr(field, "disabled")) === null);
    await click(field);
    await type(field, "sk-first");
    await leave();
    await until("the stored key", async () => (await stored()).post_process_api_keys.custom === "********");
    await until("the page's copy of it", async () => (await pageKey()) === "********");
    await settled();
    // Clear it and leave the field: the back end drops it.
    await selectAll(field);
    await type(field, "\uE003");
    await leave();
    await until("the cleared key", async () => (await stored()).post_process_api_keys.custom === "");
    await until("the page's copy of that", async () => (await pageKey()) === "");
    await settled();
    // A new key, and straight to another section.
    await click(field);
    await type(field, "sk-second");
    await click('[data-section="general"]');
    await find('[data-testid="general-settings"]');
    await until("the new key stored", async () => (await stored()).post_process_api_keys.custom === "********");
    await until("the page's copy of the new key", async () => (await pageKey()) === "********");
    await openSection("postprocessing", "post-processing-settings");
    assert.equal(await app.run(`return document.querySelector(arguments[0]).value`, field), "********");
  });
});
