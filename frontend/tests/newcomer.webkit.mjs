// A newcomer's way through the pages of a build without a remote speech
// service, in the application's own engine against the real back end: the
// recommended model downloaded through its card from a loopback server that
// serves only the files the default download base publishes, a dictation with
// it, a failed download that says why on its card and is tried again, and
// nothing remote offered, the tutorial's "Try it now" recording on the device.
//
// Usage: node newcomer.webkit.mjs <vellacor executable>   (needs DISPLAY and
// the sound server of the test services; VELLACOR_NEWCOMER_MODEL names a tiny
// Whisper model that always hears MODEL_TEXT)
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { createServer } from "node:http";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { binaryFromArgs, sleep, startApp, until } from "./harness.mjs";

const MODEL = process.env.VELLACOR_NEWCOMER_MODEL;
const MODEL_TEXT = "The newcomer was heard.";
const RECOMMENDED = "whisper-large-v3-turbo-q5";
const UNPUBLISHED = "whisper-large-v3-turbo-q4";
const binary = binaryFromArgs();

// What the default download base publishes of the catalogue: the q5 and q8
// files, not the q4 one (until a test publishes it). Every file is the tiny
// model, unless a test makes the mirror answer a file's next requests badly.
function modelServer(body) {
  const requests = [];
  const published = new Set(["/ggml-large-v3-turbo-q5_0.bin", "/ggml-large-v3-turbo-q8_0.bin"]);
  const bad = new Map();
  const server = createServer((req, res) => {
    requests.push({ url: req.url, range: req.headers.range ?? null });
    if (!published.has(req.url)) {
      res.writeHead(404, "Not Found").end();
      return;
    }
    const reply = bad.get(req.url)?.shift();
    if (reply) reply(req, res, body);
    else res.writeHead(200, { "content-length": body.length }).end(body);
  });
  return {
    server,
    requests,
    urls: () => requests.map((r) => r.url),
    publish: (file) => published.add(`/${file}`),
    misbehave: (file, ...replies) => bad.set(`/${file}`, replies),
  };
}

// Bad answers of a mirror.
const BAD = {
  // The whole length announced, the first megabyte sent, the connection dropped.
  closesEarly: (req, res, body) => {
    res.writeHead(200, { "content-length": body.length });
    res.write(body.subarray(0, 1 << 20), () => res.destroy());
  },
  // Five bytes of the rest asked for, and a range that says so.
  short206: (req, res, body) => {
    const from = Number(/^bytes=(\d+)-$/.exec(req.headers.range ?? "")?.[1] ?? 0);
    res.writeHead(206, { "content-length": 5, "content-range": `bytes ${from}-${from + 4}/${body.length}` });
    res.end(body.subarray(from, from + 5));
  },
  textPage: (req, res) => res.writeHead(200, { "content-type": "text/html", "content-length": 23 }).end("<html>not here</html>\r\n"),
  // Two kilobytes, no length announced, the end of the reply is the end of the file.
  closeDelimited: (req, res, body) =>
    req.socket.end(Buffer.concat([Buffer.from("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"), body.subarray(0, 2048)])),
};

function binding(id, keys) {
  return { id, name: id, description: id, default_binding: keys, current_binding: keys };
}

// A record as an earlier build with a remote service left it: the server
// backend chosen, a chat shortcut stored. No model yet.
const SETTINGS = JSON.stringify({
  settings: {
    bindings: {
      transcribe: binding("transcribe", "ctrl+alt+j"),
      transcribe_with_post_process: binding("transcribe_with_post_process", "ctrl+alt+l"),
      cancel: binding("cancel", "escape"),
      toggle_chat: binding("toggle_chat", "ctrl+alt+u"),
    },
    push_to_talk: false,
    audio_feedback: false,
    // The desktop service's shortcuts: unregistering one that is not registered fails.
    keyboard_implementation: "framework",
    stt_backend: "remote_ws",
    always_on_microphone: false,
    start_hidden: false,
    model_unload_timeout: "never",
    paste_method: "none",
  },
});

let app;
let models;
let speechDir;
let speech;

const call = (name, ...args) => app.call(name, ...args);
const stored = async () => {
  const r = await call("getAppSettings");
  assert.equal(r.status, "ok", JSON.stringify(r));
  return r.data;
};
const exists = (css) => app.run(`return !!document.querySelector(arguments[0])`, css);
const attr = (css, name) =>
  app.run(`const el = document.querySelector(arguments[0]); return el ? el.getAttribute(arguments[1]) : null;`, css, name);
const text = (css) => app.run(`const el = document.querySelector(arguments[0]); return el ? el.textContent : null;`, css);
const onboarding = () => app.run(`return document.querySelector("[data-onboarding]")?.dataset.onboarding ?? null`);
const errorToasts = () => app.run(`return [...document.querySelectorAll('[data-sonner-toast][data-type="error"]')].map((t) => t.textContent)`);
const remoteLines = () => app.logText().split("\n").filter((l) => /remote STT|Remote STT|realtime remote|websocket/i.test(l));

// Whether a binding is registered now: suspending fails for one that is not.
async function registered(id) {
  const r = await call("suspendBinding", id);
  if (r.status !== "ok") return false;
  assert.equal((await call("resumeBinding", id)).status, "ok");
  return true;
}

async function openSection(id, testId) {
  if (!(await exists("[data-section]"))) await app.click('[data-testid="open-settings"]');
  await app.click(`[data-section="${id}"]`);
  await app.find(`[data-testid="${testId}"]`);
}

async function closeSettings() {
  if (await exists("[data-section]")) await app.click('[data-testid="settings-close"]');
  await until("the main view", () => exists("[data-page=main-view]"));
}


const count = (needle) => app.logText().split(needle).length - 1;

before(async () => {
  assert.ok(MODEL && existsSync(MODEL), "no tiny model (VELLACOR_NEWCOMER_MODEL)");
  speechDir = mkdtempSync(join(tmpdir(), "vellacor-newcomer-speech-"));
  const raw = join(speechDir, "raw.wav");
  speech = join(speechDir, "speech.wav");
  assert.equal(spawnSync("espeak-ng", ["-s", "150", "-w", raw, "Please write this down for me."]).status, 0, "espeak-ng failed");
  assert.equal(spawnSync("sox", [raw, speech, "pad", "1", "1"]).status, 0, "sox failed");
  models = modelServer(readFileSync(MODEL));
  await new Promise((r) => models.server.listen(0, "127.0.0.1", r));
  app = await startApp({
    binary,
    files: { "data/com.vellacor.app/settings_store.json": SETTINGS },
    // An empty host: the build's own setting, which names no service.
    env: {
      VELLACOR_REMOTE_SERVICE_HOST: "",
      VELLACOR_MODEL_DOWNLOAD_BASE_URL: `http://127.0.0.1:${models.server.address().port}`,
    },
  });
  // The tutorial comes first; skipping it leads to the main view.
  await until("the tutorial", async () => (await onboarding()) === "tutorial");
  await app.click("[data-testid=tutorial-skip]");
  await until("the main view", async () => (await onboarding()) === "done");
});

after(async () => {
  await app?.stop();
  models?.server.close();
  if (speechDir) rmSync(speechDir, { recursive: true, force: true });
});

// The tutorial's card and whether its highlight sits on a control.
const card = () => text("[data-testid=tutorial-card]");
const highlighted = (target) => app.run(`
  const t = document.querySelector('[data-tutorial-target="' + arguments[0] + '"]');
  const h = document.querySelector("[data-testid=tutorial-highlight]");
  if (!t || !h) return false;
  const a = t.getBoundingClientRect(), b = h.getBoundingClientRect();
  return a.left - b.left === 5 && a.top - b.top === 5;`, target);

async function openTutorialOverlay() {
  await app.run(`window.dispatchEvent(new CustomEvent("vellacor:show-tutorial"))`);
  await until("the tutorial", async () => (await onboarding()) === "tutorial");
  await app.click("[data-testid=tutorial-next]");
  await until("the tutorial overlay", async () => (await onboarding()) === "tutorial-overlay");
  await until("the microphone's highlight", () => highlighted("mic-toggle"));
}

describe("a newcomer without a remote service", () => {
  it("tries the tutorial's microphone before any model: told why, the card stays on its step", async () => {
    await openTutorialOverlay();
    await app.click('[data-tutorial-target="mic-toggle"]');
    await until("the refusal", async () =>
      (await errorToasts()).some((t) => t.includes("Model is not loaded. Please download and load a model in Settings first.")), 30000);
    await sleep(500);
    assert.ok((await card()).includes("Press the mic button in the top-right"), await card());
    assert.equal(await highlighted("mic-toggle"), true, "the highlight stays on the microphone");
    assert.equal(count("Meeting user started"), 0);
    await app.click("[data-testid=tutorial-overlay-skip]");
    await until("the main view", async () => (await onboarding()) === "done");
    // The refusal's toast would stay on this page for the tests after.
    await app.run(`location.reload()`);
    await until("the reloaded main view", async () => (await onboarding()) === "done" && (await errorToasts()).length === 0);
  });

  it("downloads the recommended model through its card from the published files, then dictates with it", async () => {
    await openSection("models", "models-settings");
    const first = await app.run(`return document.querySelector('[data-testid="models-available"] [data-model-id]')?.dataset.modelId ?? null`);
    assert.equal(first, RECOMMENDED, "the first card is the recommended model");
    const card = `[data-testid="model-${RECOMMENDED}"]`;
    assert.equal(await attr(card, "data-status"), "downloadable");
    await app.click(card);
    await until("downloaded", async () => ["available", "active"].includes(await attr(card, "data-status")), 60000);
    assert.deepEqual(models.urls(), ["/ggml-large-v3-turbo-q5_0.bin"]);
    if ((await attr(card, "data-status")) === "available") await app.click(card);
    await until("the active model", async () => (await attr(card, "data-status")) === "active");
    assert.equal((await stored()).selected_model, RECOMMENDED);
    await closeSettings();

    const recording = count("Recording started in ");
    app.secondLaunch("--toggle-transcription");
    await until("the recording", async () => count("Recording started in ") > recording, 60000);
    const sink = process.env.VELLACOR_TEST_SINK;
    const play = spawn("paplay", [...(sink ? [`--device=${sink}`] : []), speech], { stdio: "ignore" });
    await new Promise((r) => play.on("exit", r));
    app.secondLaunch("--toggle-transcription");
    await until(
      "the dictated text in the history",
      async () => {
        const r = await call("getHistoryEntries");
        return r.status === "ok" && r.data.some((e) => e.transcription_text === MODEL_TEXT);
      },
      60000,
    );
    assert.deepEqual(remoteLines(), [], "no remote connection was tried");
    assert.equal((await stored()).stt_backend, "remote_ws", "the stored backend is kept");
  });

  it("says on its card why a download failed, and downloads it when tried again", async () => {
    await openSection("models", "models-settings");
    const card = `[data-testid="model-${UNPUBLISHED}"]`;
    const error = `${card} [data-testid="model-download-error"]`;
    assert.equal(await exists(error), false);
    await app.click(card);
    await until("the failure on the card", () => exists(error), 30000);
    assert.equal(await text(error), "Download failed: the server does not have this model fileRetry");
    assert.equal(await attr(card, "data-status"), "downloadable");
    assert.equal(models.urls().at(-1), "/ggml-large-v3-turbo-q4_0.bin");

    models.publish("ggml-large-v3-turbo-q4_0.bin");
    await app.click(`${card} [data-testid="model-download-retry"]`);
    await until("downloaded on the second try", async () => (await attr(card, "data-status")) === "available", 60000);
    assert.equal(await exists(error), false, "the reason goes with the retry");
    await closeSettings();
  });

  it("keeps no model from a mirror that closes early, answers with a short range or a text page, and says so on the card", async () => {
    const id = "whisper-large-v3-turbo-q8";
    const file = "ggml-large-v3-turbo-q8_0.bin";
    const card = `[data-testid="model-${id}"]`;
    const error = `${card} [data-testid="model-download-error"]`;
    const onDisk = () => readdirSync(join(app.paths.data, "models")).filter((f) => f.startsWith(file));
    models.misbehave(file, BAD.closesEarly, BAD.short206, BAD.textPage, BAD.textPage, BAD.closeDelimited);
    await openSection("models", "models-settings");
    assert.equal(await attr(card, "data-status"), "downloadable");
    const steps = [
      ["connection closed early", "the download ended before the whole file arrived", [`${file}.partial`]],
      ["short 206", "the server sent another part of the file than the one asked for", [`${file}.partial`]],
      ["text page", "the file that arrived is not a complete speech model", []],
      ["close-delimited 2 KB", "the file that arrived is not a complete speech model", []],
    ];
    for (const [i, [what, reason, left]] of steps.entries()) {
      const before = models.requests.length;
      await app.click(i === 0 ? card : `${card} [data-testid="model-download-retry"]`);
      await until(`the failure on the card after the ${what}`, async () => (await text(error)) === `Download failed: ${reason}Retry`, 30000);
      assert.ok(models.requests.length > before, what);
      assert.equal(await attr(card, "data-status"), "downloadable", what);
      const r = await call("getModelInfo", id);
      assert.equal(r.status, "ok", JSON.stringify(r));
      assert.equal(r.data.is_downloaded, false, what);
      assert.deepEqual(onDisk(), left, what);
    }
    // The resumes asked for the rest of the first megabyte; the text page made the download start over.
    assert.deepEqual(models.requests.slice(-5).map((r) => r.range), [null, "bytes=1048576-", "bytes=1048576-", null, null]);

    await app.click(`${card} [data-testid="model-download-retry"]`);
    await until("downloaded from the mirror once it answers well", async () => (await attr(card, "data-status")) === "available", 60000);
    assert.deepEqual(onDisk(), [file]);
    await closeSettings();
  });

  it("offers no STT server or chat shortcut, and the tutorial's Try it now records on the device", async () => {
    await openSection("general", "general-settings");
    await app.find('[data-testid="shortcut-transcribe"]');
    assert.equal(await exists('[data-testid="shortcut-toggle_chat"]'), false, "a chat shortcut row");
    const general = await text('[data-testid="general-settings"]');
    assert.ok(!general.includes("Use STT Server"), "an STT server control");
    assert.equal(await registered("transcribe"), true);
    assert.equal(await registered("toggle_chat"), false, "the chat shortcut is registered");
    assert.equal((await stored()).stt_backend, "remote_ws");
    await closeSettings();

    await openTutorialOverlay();
    const started = count("Meeting user started");
    await app.click('[data-tutorial-target="mic-toggle"]');
    await until("the meeting microphone", async () => count("Meeting user started") > started, 30000);
    await until("the card's next words", async () =>
      (await text("[data-testid=tutorial-card]"))?.includes("Say something and it will be transcribed!"),
    );
    await sleep(1000);
    assert.deepEqual(await errorToasts(), []);
    assert.deepEqual(remoteLines(), [], "the tutorial went to the remote service");
    await app.click('[data-tutorial-target="mic-toggle"]');
    await until("the microphone stopped", async () => count("Meeting mic stopped") > 0, 30000);
    await app.click("[data-testid=tutorial-overlay-skip]");
    await until("the main view", async () => (await onboarding()) === "done");
  });
});

// The next start of the application: the model rests on disk, selected, and
// nothing has loaded it; the tutorial's microphone is the first thing tried.
describe("a restart with a model on disk", () => {
  before(async () => {
    await app?.stop();
    const settings = JSON.parse(SETTINGS);
    settings.settings.selected_model = "tiny-newcomer";
    app = await startApp({
      binary,
      files: {
        "data/com.vellacor.app/settings_store.json": JSON.stringify(settings),
        "data/com.vellacor.app/models/tiny-newcomer.bin": readFileSync(MODEL),
      },
      env: { VELLACOR_REMOTE_SERVICE_HOST: "" },
    });
    await until("the tutorial", async () => (await onboarding()) === "tutorial");
    await app.click("[data-testid=tutorial-skip]");
    await until("the main view", async () => (await onboarding()) === "done");
  });

  it("starts the meeting microphone from the tutorial at once, loading the model", async () => {
    const loaded = async () => (await call("getTranscriptionModelStatus")).data;
    assert.equal(await loaded(), null, "nothing loaded the model before");
    await openTutorialOverlay();
    await app.click('[data-tutorial-target="mic-toggle"]');
    await until("the meeting microphone", async () => count("Meeting user started") > 0, 30000);
    await until("the card's next words", async () => (await card())?.includes("Say something and it will be transcribed!"));
    await until("the system audio's highlight", () => highlighted("system-audio"));
    await until("the model the start loaded", async () => (await loaded()) === "tiny-newcomer", 30000);
    assert.deepEqual(await errorToasts(), []);
    assert.equal(count("Model is not loaded"), 0);
    await app.click('[data-tutorial-target="mic-toggle"]');
    await until("the microphone stopped", async () => count("Meeting mic stopped") > 0, 30000);
  });
});
