// The recording overlay, chat panel, history and file transcription pages in
// the application's own engine, against the real back end: events come from
// the back end's event layer and a real dictation, chat answers from a
// loopback question service the back end is pointed at.
//
// Usage: node views.webkit.mjs <vellacor executable>   (needs DISPLAY and the test services)
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { createServer } from "node:http";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { binaryFromArgs, freePort, sleep, startApp, until } from "./harness.mjs";

const binary = binaryFromArgs();
const MODEL = process.env.VELLACOR_VIEWS_MODEL;
const MODEL_TEXT = "The page heard this.";

// --- the question service the back end asks ----------------------------------
const held = [];
const questions = [];
const service = createServer((req, res) => {
  let body = "";
  req.on("data", (c) => (body += c));
  req.on("end", () => {
    const question = JSON.parse(body || "{}").question ?? "";
    questions.push(question);
    const answer = (text) => {
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify({ answer: text }));
    };
    if (question.includes("slow")) held.push(() => answer("The late answer."));
    else if (question.includes("markup"))
      answer(
        'Look: <script>window.__ran = 1</script> <img src="x" onerror="window.__img = 1"> ' +
          "[bad](javascript:window.__clicked=1) and [good](https://example.org/)\n\n| a | b |\n|---|---|\n| 1 | 2 |",
      );
    else answer(`Answer to: ${question}`);
  });
});

// The speech service's WebSocket end, as far as a chat voice session uses
// it: binary frames of 16-bit PCM, then "transcribe", answered by a final.
const voice = { frames: [], firstAt: 0, lastAt: 0, texts: [] };
function wsSend(socket, text) {
  const payload = Buffer.from(text);
  const head = payload.length < 126 ? Buffer.from([0x81, payload.length]) : Buffer.from([0x81, 126, payload.length >> 8, payload.length & 255]);
  socket.write(Buffer.concat([head, payload]));
}
service.on("upgrade", (req, socket) => {
  const accept = createHash("sha1").update(`${req.headers["sec-websocket-key"]}258EAFA5-E914-47DA-95CA-C5AB0DC11B85`).digest("base64");
  socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
  let buf = Buffer.alloc(0);
  socket.on("error", () => {});
  socket.on("data", (chunk) => {
    buf = Buffer.concat([buf, chunk]);
    for (;;) {
      if (buf.length < 2) return;
      const opcode = buf[0] & 15;
      let len = buf[1] & 127;
      let at = 2;
      if (len === 126) {
        if (buf.length < 4) return;
        len = buf.readUInt16BE(2);
        at = 4;
      } else if (len === 127) {
        if (buf.length < 10) return;
        len = Number(buf.readBigUInt64BE(2));
        at = 10;
      }
      const masked = buf[1] & 128;
      const mask = masked ? buf.subarray(at, at + 4) : null;
      if (masked) at += 4;
      if (buf.length < at + len) return;
      const data = Buffer.from(buf.subarray(at, at + len));
      if (mask) for (let i = 0; i < data.length; ++i) data[i] ^= mask[i & 3];
      buf = buf.subarray(at + len);
      if (opcode === 2) {
        const now = Date.now();
        if (!voice.firstAt) voice.firstAt = now;
        voice.lastAt = now;
        const samples = new Int16Array(data.buffer, data.byteOffset, data.length >> 1);
        let peak = 0;
        for (const v of samples) peak = Math.max(peak, Math.abs(v));
        voice.frames.push({ samples: samples.length, peak });
      } else if (opcode === 1) {
        const text = data.toString();
        voice.texts.push(text);
        if (text === "transcribe") wsSend(socket, JSON.stringify({ type: "final", text: `Heard ${voice.frames.length} blocks`, is_final: true }));
        if (text === "close") socket.end(Buffer.from([0x88, 0]));
      } else if (opcode === 8) {
        socket.end(Buffer.from([0x88, 0]));
        return;
      }
    }
  });
});

// A short spoken sentence with silence around it, as a WAV file.
let speechDir;
function makeSpeech() {
  speechDir = mkdtempSync(join(tmpdir(), "vellacor-views-speech-"));
  const raw = join(speechDir, "raw.wav");
  const padded = join(speechDir, "speech.wav");
  assert.equal(spawnSync("espeak-ng", ["-s", "150", "-w", raw, "Please write this down for me."]).status, 0, "espeak-ng failed");
  assert.equal(spawnSync("sox", [raw, padded, "pad", "1", "1"]).status, 0, "sox failed");
  return padded;
}

function settingsRecord() {
  return JSON.stringify({
    settings: {
      bindings: {},
      push_to_talk: false,
      audio_feedback: false,
      selected_model: "tiny-views",
      stt_backend: "local",
      always_on_microphone: false,
      start_hidden: false,
      model_unload_timeout: "never",
      paste_method: "none",
    },
  });
}

let app;
let speech;
let port;

before(async () => {
  port = await freePort();
  await new Promise((r) => service.listen(port, "127.0.0.1", r));
  speech = makeSpeech();
  const files = { "data/com.vellacor.app/settings_store.json": settingsRecord() };
  if (MODEL && existsSync(MODEL)) files["data/com.vellacor.app/models/tiny-views.bin"] = readFileSync(MODEL);
  app = await startApp({
    binary,
    files,
    env: { VELLACOR_REMOTE_SERVICE_HOST: `127.0.0.1:${port}` },
  });
});

after(async () => {
  held.splice(0).forEach((release) => release());
  await app?.stop();
  await new Promise((r) => service.close(r));
  if (speechDir) rmSync(speechDir, { recursive: true, force: true });
});

// A second launch with the same home forwards its flag to the running one.
function secondLaunch(flag) {
  const h = app.home;
  const r = spawnSync(binary, [flag], {
    env: {
      ...process.env,
      HOME: h,
      XDG_RUNTIME_DIR: join(h, "run"),
      XDG_STATE_HOME: join(h, "state"),
      XDG_DATA_HOME: join(h, "data"),
      XDG_CONFIG_HOME: join(h, "config"),
    },
    timeout: 20000,
  });
  assert.equal(r.status, 0, `second launch ${flag}: ${r.stderr}`);
}

const overlayView = () =>
  app.run(`
    const pill = document.querySelector(".recording-overlay");
    const cancel = pill.querySelector(".cancel-button");
    return {
      state: pill.dataset.state,
      visible: pill.classList.contains("fade-in"),
      copyWide: pill.classList.contains("recording-overlay-copy"),
      bars: [...pill.querySelectorAll(".bar")].map((b) => parseFloat(b.style.height)),
      opacity: [...pill.querySelectorAll(".bar")].map((b) => parseFloat(b.style.opacity)),
      text: pill.querySelector(".overlay-middle").textContent,
      preview: pill.querySelector(".paste-fallback-preview")?.textContent ?? null,
      tooltip: pill.querySelector(".paste-fallback-text")?.title ?? null,
      cancel: cancel ? cancel.getAttribute("aria-label") : null,
      copy: pill.querySelector(".copy-button")?.textContent ?? null,
    };`);

// Sends an event through the back end's event layer to the overlay's page.
async function toOverlay(event, payload) {
  await app.inWindow("main");
  await app.evalAsync(`await window.__VELLACOR_PAGE_TEST__.emitTo("recording_overlay", ${JSON.stringify(event)}, ${JSON.stringify(payload)});`);
  await app.inWindow("recording_overlay");
}

describe("recording overlay page", () => {
  it("smooths the level events and switches its views with the show and hide events", async () => {
    await app.inWindow("recording_overlay");
    let v = await overlayView();
    assert.equal(v.visible, false, "hidden at page load");
    assert.deepEqual(v.bars, new Array(9).fill(4), "silent bars at page load");

    await toOverlay("show-overlay", "recording");
    await until("the recording view", async () => (await overlayView()).visible);
    const expected = [0.3, 0.51, 0.657].map((x) => 4 + Math.pow(x, 0.7) * 16);
    for (let i = 0; i < 3; ++i) {
      await toOverlay("mic-level", [1, 0.5, ...new Array(14).fill(0)]);
      await until(`level event ${i + 1}`, async () => Math.abs((await overlayView()).bars[0] - expected[i]) < 0.01);
    }
    v = await overlayView();
    assert.equal(v.state, "recording");
    assert.equal(v.bars.length, 9);
    assert.ok(Math.abs(v.bars[1] - (4 + Math.pow(0.3285, 0.7) * 16)) < 0.01, `band 1 at ${v.bars[1]}`);
    assert.deepEqual(v.bars.slice(2), new Array(7).fill(4));
    assert.equal(v.opacity[0], 1);
    assert.equal(v.cancel, "Cancel");

    await toOverlay("show-overlay", "transcribing");
    await until("the transcribing view", async () => (await overlayView()).state === "transcribing");
    v = await overlayView();
    assert.equal(v.text, "Transcribing...");
    assert.deepEqual(v.bars, []);

    await toOverlay("hide-overlay", null);
    await until("the fade-out", async () => !(await overlayView()).visible);
    // Levels are kept across showings: the next recording starts where this one stood.
    await toOverlay("show-overlay", "recording");
    await until("the second recording", async () => (await overlayView()).state === "recording" && (await overlayView()).visible);
    v = await overlayView();
    assert.ok(Math.abs(v.bars[0] - expected[2]) < 0.01, `bar 0 restarted at ${v.bars[0]}`);

    await toOverlay("show-overlay", "something-else");
    await until("the unknown view", async () => (await overlayView()).state === "something-else");
    v = await overlayView();
    assert.equal(v.cancel, null, "an unknown state has no cancel button");
    assert.equal(v.text, "");
    await toOverlay("hide-overlay", null);
  });

  it("shows the copy overlay with its preview, copies the whole text and closes through the back end", async () => {
    const text = "0123456789 and thirty more characters here";
    await toOverlay("show-copy-overlay", { state: "copy_ready", text, preview: "0123456789..." });
    await until("the copy view", async () => (await overlayView()).state === "copy_ready");
    let v = await overlayView();
    assert.equal(v.preview, "0123456789...");
    assert.equal(v.tooltip, text);
    assert.equal(v.cancel, "Close");
    assert.equal(v.copy, "Copy");
    assert.equal(v.copyWide, true);
    await app.run(`document.querySelector(".copy-button").click()`);
    await until("the copied state", async () => (await overlayView()).copy === "Copied!");
    const clip = spawnSync("xclip", ["-selection", "clipboard", "-o"], { encoding: "utf8", timeout: 5000 });
    if (clip.status === 0) assert.equal(clip.stdout, text);
    // A new show clears the copied mark.
    await toOverlay("show-copy-overlay", { state: "copy_ready", text: "short", preview: "short" });
    await until("the new copy view", async () => (await overlayView()).preview === "short");
    assert.equal((await overlayView()).copy, "Copy");
    await toOverlay("hide-overlay", null);
  });

  it("follows a real dictation: recording with moving bars, then transcribing, then hidden", { skip: !MODEL && "no tiny model (VELLACOR_VIEWS_MODEL)" }, async () => {
    await app.inWindow("recording_overlay");
    const states = await app.run(`
      window.__seen = [];
      const pill = document.querySelector(".recording-overlay");
      new MutationObserver(() => {
        const s = pill.dataset.state + (pill.classList.contains("fade-in") ? "" : ":hidden");
        if (window.__seen[window.__seen.length - 1] !== s) window.__seen.push(s);
      }).observe(pill, { attributes: true, subtree: true, attributeFilter: ["class", "data-state"] });
      return window.__seen;`);
    assert.deepEqual(states, []);
    secondLaunch("--toggle-transcription");
    await until("the recording view", async () => (await overlayView()).state === "recording" && (await overlayView()).visible, 60000);
    const sink = process.env.VELLACOR_TEST_SINK;
    const play = spawn("paplay", [...(sink ? [`--device=${sink}`] : []), speech], { stdio: "ignore" });
    let peak = 4;
    const end = Date.now() + 15000;
    while (play.exitCode === null && Date.now() < end) {
      const v = await overlayView();
      peak = Math.max(peak, ...v.bars);
      await sleep(50);
    }
    assert.ok(peak > 4.5, `the bars never moved with the speech (peak ${peak})`);
    secondLaunch("--toggle-transcription");
    await until("the hidden pill", async () => {
      const seen = await app.run("return window.__seen");
      return seen.includes("transcribing") && !(await overlayView()).visible;
    }, 60000);
    const seen = await app.run("return window.__seen");
    assert.ok(seen.indexOf("recording") < seen.indexOf("transcribing"), seen.join(", "));
  });
});

// --- chat panel -----------------------------------------------------------------

const chatView = () =>
  app.run(`
    const q = (s) => document.querySelector(s);
    return {
      messages: [...document.querySelectorAll(".chat-message[data-role]")].map((m) => [m.dataset.role, m.textContent]),
      typing: Boolean(q("[data-testid=chat-typing]")),
      error: q("[data-testid=chat-error]")?.textContent ?? null,
      inputDisabled: q("[data-testid=chat-input]").disabled,
      input: q("[data-testid=chat-input]").value,
    };`);

async function typeAndEnter(text) {
  await app.run(
    `const el = document.querySelector("[data-testid=chat-input]");
     Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(el, arguments[0]);
     el.dispatchEvent(new Event("input", { bubbles: true }));`,
    text,
  );
  await app.run(
    `document.querySelector("[data-testid=chat-input]").dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));`,
  );
}

describe("chat panel page", () => {
  it("sends a trimmed question and shows the back end's answer; blank input sends nothing", async () => {
    await app.inWindow("chat_overlay");
    const before = questions.length;
    await typeAndEnter("   \n  ");
    await sleep(300);
    assert.equal(questions.length, before, "a blank question was sent");
    await typeAndEnter("  What is this?  ");
    await until("the answer", async () => (await chatView()).messages.length === 2);
    const v = await chatView();
    assert.deepEqual(v.messages, [
      ["user", "What is this?"],
      ["assistant", "Answer to: What is this?"],
    ]);
    assert.equal(questions.at(-1), "What is this?");
    assert.equal(v.input, "");
    await app.run(`document.querySelector("[data-testid=chat-clear]").click()`);
    await until("the cleared chat", async () => (await chatView()).messages.length === 0);
  });

  it("drops an answer that arrives after the chat was cleared", async () => {
    await app.inWindow("chat_overlay");
    await typeAndEnter("a slow question");
    await until("the question at the service", async () => held.length === 1);
    let v = await chatView();
    assert.equal(v.typing, true);
    assert.equal(v.inputDisabled, true, "waiting blocks the input");
    await app.run(`document.querySelector("[data-testid=chat-clear]").click()`);
    v = await chatView();
    assert.deepEqual(v.messages, []);
    assert.equal(v.typing, false);
    assert.equal(v.inputDisabled, false, "the input is usable at once after clearing");
    held.shift()();
    await sleep(1500);
    v = await chatView();
    assert.deepEqual(v.messages, [], "the late answer was shown");
    assert.equal(v.error, null);
    // The panel still answers the next question.
    await typeAndEnter("after clearing");
    await until("the next answer", async () => (await chatView()).messages.length === 2);
    await app.run(`document.querySelector("[data-testid=chat-clear]").click()`);
  });

  it("shows raw HTML of an answer as text and leaves a javascript: link inert", async () => {
    await app.inWindow("chat_overlay");
    const url = await app.run("return location.href");
    await typeAndEnter("markup please");
    await until("the answer", async () => (await chatView()).messages.length === 2);
    const r = await app.run(`
      const bubble = document.querySelectorAll(".chat-message[data-role=assistant]")[0];
      const links = [...bubble.querySelectorAll("a")];
      const bad = links.find((a) => a.textContent === "bad");
      bad.click();
      return {
        text: bubble.textContent,
        scripts: bubble.querySelectorAll("script, img").length,
        badHref: bad.getAttribute("href"),
        goodHref: links.find((a) => a.textContent === "good").getAttribute("href"),
        table: bubble.querySelectorAll("table td").length,
        ran: [window.__ran, window.__img, window.__clicked],
      };`);
    assert.match(r.text, /<script>window.__ran = 1<\/script>/);
    assert.match(r.text, /<img src="x"/);
    assert.equal(r.scripts, 0);
    assert.equal(r.badHref, null);
    assert.equal(r.goodHref, "https://example.org/");
    assert.equal(r.table, 2);
    await sleep(300);
    assert.equal(await app.run("return [window.__ran, window.__img, window.__clicked].every((x) => x === undefined)"), true);
    assert.equal(await app.run("return location.href"), url, "the panel navigated");
    await app.run(`document.querySelector("[data-testid=chat-clear]").click()`);
  });

  it("streams voice input from the test microphone in 4096-sample blocks at 16 kHz and asks its transcript", async () => {
    await app.inWindow("chat_overlay");
    voice.frames = [];
    voice.firstAt = 0;
    await app.run(`document.querySelector("[data-testid=chat-mic]").click()`);
    await until("the recording state", async () => app.run(`return Boolean(document.querySelector("[data-testid=chat-recording]")) || document.querySelector("[data-testid=chat-error]")?.textContent || false`));
    const state = await app.run(`return document.querySelector("[data-testid=chat-error]")?.textContent ?? "recording"`);
    assert.equal(state, "recording");
    const sink = process.env.VELLACOR_TEST_SINK;
    spawnSync("paplay", [...(sink ? [`--device=${sink}`] : []), speech], { timeout: 20000 });
    await until("a few blocks", async () => voice.frames.length >= 8, 20000);
    const started = Date.now();
    const count = voice.frames.length;
    await sleep(2000);
    const perSecond = ((voice.frames.length - count) * 4096) / ((Date.now() - started) / 1000);
    await app.run(`document.querySelector("[data-testid=chat-mic]").click()`);
    await until("the transcript's answer", async () => (await chatView()).messages.length === 2, 30000);
    const v = await chatView();
    assert.match(v.messages[0][1], /^Heard \d+ blocks$/);
    assert.equal(v.messages[1][0], "assistant");
    assert.ok(voice.frames.every((f) => f.samples === 4096), `block sizes ${[...new Set(voice.frames.map((f) => f.samples))]}`);
    assert.ok(voice.frames.some((f) => f.peak > 1000), "the speech never reached the service");
    assert.ok(perSecond > 12000 && perSecond < 20000, `captured ${perSecond} samples per second`);
    assert.ok(voice.texts.includes("transcribe"));
    await app.run(`document.querySelector("[data-testid=chat-clear]").click()`);
  });

  it("reports a failed answer with the back end's error text", async () => {
    await app.inWindow("chat_overlay");
    const closed = new Promise((r) => service.close(r));
    service.closeAllConnections();
    await closed;
    try {
      await typeAndEnter("nobody answers");
      await until("the error", async () => (await chatView()).error !== null, 60000);
      const v = await chatView();
      assert.match(v.error, /^Failed to get response: Error: Request failed: /);
      assert.deepEqual(v.messages.map((m) => m[0]), ["user"], "the question stays in the list");
    } finally {
      await new Promise((r) => service.listen(port, "127.0.0.1", r));
      await app.run(`document.querySelector("[data-testid=chat-clear]").click()`);
    }
  });
});
