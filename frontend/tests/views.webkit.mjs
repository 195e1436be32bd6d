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
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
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
const upgraded = new Set();
service.on("upgrade", (req, socket) => {
  upgraded.add(socket);
  socket.on("close", () => upgraded.delete(socket));
  const accept = createHash("sha1").update(`${req.headers["sec-websocket-key"]}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`).digest("base64");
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
        voice.frames.push({ samples: samples.length, peak, at: now });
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
// The web view ignores monitor sources: a remapped source over the test
// sink's monitor is its microphone.
let micModule;
function addWebViewMicrophone() {
  const sink = process.env.VELLACOR_TEST_SINK;
  if (!sink) return;
  const r = spawnSync("pactl", ["load-module", "module-remap-source", `master=${sink}.monitor`, "source_name=vellacor_views_mic"], {
    encoding: "utf8",
  });
  if (r.status === 0) micModule = r.stdout.trim();
}

before(async () => {
  port = await freePort();
  await new Promise((r) => service.listen(port, "127.0.0.1", r));
  speech = makeSpeech();
  addWebViewMicrophone();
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
  upgraded.forEach((s) => s.destroy());
  const closed = new Promise((r) => service.close(r));
  service.closeAllConnections();
  await closed;
  if (speechDir) rmSync(speechDir, { recursive: true, force: true });
  if (micModule) spawnSync("pactl", ["unload-module", micModule]);
});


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
    app.secondLaunch("--toggle-transcription");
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
    app.secondLaunch("--toggle-transcription");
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

  it("streams voice input from the test microphone in 4096-sample blocks at 16 kHz and asks its transcript", { skip: !process.env.VELLACOR_TEST_SINK && "no test sound server" }, async () => {
    // The web view captures only for a shown page: open the panel as the shortcut would.
    await app.inWindow("main");
    await app.evalAsync("await window.__VELLACOR_PAGE_TEST__.commands.toggleChatOverlay();");
    await app.inWindow("chat_overlay");
    await until("the shown panel", () => app.run('return document.visibilityState === "visible"'));
    voice.frames = [];
    voice.firstAt = 0;
    await app.run(`document.querySelector("[data-testid=chat-mic]").click()`);
    await until("the recording state", async () => app.run(`return Boolean(document.querySelector("[data-testid=chat-recording]")) || document.querySelector("[data-testid=chat-error]")?.textContent || false`));
    const state = await app.run(`return document.querySelector("[data-testid=chat-error]")?.textContent ?? "recording"`);
    assert.equal(state, "recording");
    const sink = process.env.VELLACOR_TEST_SINK;
    spawnSync("paplay", [...(sink ? [`--device=${sink}`] : []), speech], { timeout: 20000 });
    await until("a few blocks", async () => voice.frames.length >= 8, 20000);
    // Blocks arrive as they are captured: over a few seconds their count
    // gives the capture rate (44.1 or 48 kHz would be three times as many).
    const from = voice.frames.length;
    await sleep(4000);
    const window = voice.frames.slice(from);
    const perSecond = ((window.length - 1) * 4096) / ((window.at(-1).at - window[0].at) / 1000);
    await app.run(`document.querySelector("[data-testid=chat-mic]").click()`);
    await until("the transcript's answer", async () => (await chatView()).messages.length === 2, 30000);
    const v = await chatView();
    assert.match(v.messages[0][1], /^Heard \d+ blocks$/);
    assert.equal(v.messages[1][0], "assistant");
    assert.ok(voice.frames.every((f) => f.samples === 4096), `block sizes ${[...new Set(voice.frames.map((f) => f.samples))]}`);
    assert.ok(voice.frames.some((f) => f.peak > 1000), "the speech never reached the service");
    assert.ok(perSecond > 12000 && perSecond < 21000, `captured ${perSecond} samples per second`);
    assert.ok(voice.texts.includes("transcribe"));
    await app.run(`document.querySelector("[data-testid=chat-clear]").click()`);
    await app.run(`document.querySelector("[data-testid=chat-close]").click()`);
    await until("the hidden panel", () => app.run('return document.visibilityState === "hidden"'));
  });

  it("leaves no capture open after a double click and stop, or a close while the microphone is starting", { skip: !process.env.VELLACOR_TEST_SINK && "no test sound server" }, async () => {
    await app.inWindow("main");
    await app.evalAsync("await window.__VELLACOR_PAGE_TEST__.commands.toggleChatOverlay();");
    await app.inWindow("chat_overlay");
    await until("the shown panel", () => app.run('return document.visibilityState === "visible"'));
    // Every stream the page opens is counted; a start can be held just before it gets its stream.
    await app.run(`
      window.__streams = [];
      window.__holdNext = false;
      const md = navigator.mediaDevices;
      const real = window.__realGetUserMedia ??= md.getUserMedia.bind(md);
      md.getUserMedia = async (c) => {
        const hold = window.__holdNext;
        window.__holdNext = false;
        const s = await real(c);
        window.__streams.push(s);
        if (hold) await new Promise((r) => (window.__release = r));
        return s;
      };`);
    const live = () => app.run(`return window.__streams.filter((s) => s.getTracks().some((t) => t.readyState === "live")).length`);
    const recording = () => app.run(`return !!document.querySelector("[data-testid=chat-recording]")`);

    // A double click: the second click stops what the first one started, and
    // the user's stop ends whatever is left.
    await app.run(`const b = document.querySelector("[data-testid=chat-mic]"); b.click(); b.click();`);
    await sleep(3000);
    if (await recording()) await app.run(`document.querySelector("[data-testid=chat-mic]").click()`);
    await until("no capture left after the stop", async () => (await live()) === 0, 10000).catch(async () =>
      assert.fail(`${await live()} of ${await app.run("return window.__streams.length")} captures still open after the stop`));
    await until("the stopped state", async () => !(await recording()));
    await until("the answer to the stop", async () => !(await app.run(`return document.querySelector("[data-testid=chat-input]").disabled`)), 30000);
    await app.run(`document.querySelector("[data-testid=chat-clear]")?.click()`);

    // Escape closes the panel while the start waits for its stream.
    await app.run(`window.__streams = []; window.__holdNext = true; document.querySelector("[data-testid=chat-mic]").click();`);
    await until("the held start", () => app.run("return window.__streams.length === 1 && typeof window.__release === 'function'"));
    await app.run(`document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }))`);
    await until("the hidden panel", () => app.run('return document.visibilityState === "hidden"'));
    await app.run("window.__release(); window.__release = undefined;");
    await sleep(1500);
    assert.equal(await live(), 0, "the capture started before the close is still open");
    assert.equal(await recording(), false, "the closed panel still records");
    await app.run(`navigator.mediaDevices.getUserMedia = window.__realGetUserMedia;`);
  });

  it("saves the panel's bounds after it was moved", async () => {
    await app.inWindow("main");
    await app.evalAsync("await window.__VELLACOR_PAGE_TEST__.commands.toggleChatOverlay();");
    await app.inWindow("chat_overlay");
    await until("the shown panel", () => app.run('return document.visibilityState === "visible"'));
    const id = execFileSync("xdotool", ["getactivewindow"], { encoding: "utf8" }).trim();
    // Two moves in quick succession; the page saves once they have settled.
    execFileSync("xdotool", ["windowmove", id, "40", "50"]);
    execFileSync("xdotool", ["windowmove", id, "120", "90"]);
    const bounds = () =>
      app.evalAsync(`const r = await window.__VELLACOR_PAGE_TEST__.commands.getAppSettings(); return r.data.chat_overlay_bounds;`);
    await until("the saved bounds", async () => {
      const b = await bounds();
      return b && Math.abs(b.x - 120) <= 2 && Math.abs(b.y - 90) <= 2;
    }, 10000);
    const b = await bounds();
    const inner = await app.run("return [window.innerWidth, window.innerHeight]");
    assert.ok(Math.abs(b.width - inner[0]) <= 2 && Math.abs(b.height - inner[1]) <= 2, `${JSON.stringify(b)} for ${inner}`);
    await app.run(`document.querySelector("[data-testid=chat-close]").click()`);
    await until("the hidden panel", () => app.run('return document.visibilityState === "hidden"'));
  });

  it("reports a failed answer with the back end's error text", async () => {
    await app.inWindow("chat_overlay");
    const closed = new Promise((r) => service.close(r));
    service.closeAllConnections();
    upgraded.forEach((s) => s.destroy());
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

// --- main window: history and file transcription --------------------------------

const click = (selector) =>
  app.run(`const el = document.querySelector(arguments[0]); if (!el) return false; el.click(); return true;`, selector);
// A click the web view takes as the user's own (media may play after it).
async function gestureClick(selector) {
  const s = `/session/${app.session()}`;
  const el = await app.wd("POST", `${s}/element`, { using: "css selector", value: selector });
  await app.wd("POST", `${s}/element/${Object.values(el)[0]}/click`, {});
}
// The main page's command: the panels are not granted it.
const historyItems = async () => {
  await app.inWindow("main");
  return app.evalAsync(`const r = await window.__VELLACOR_PAGE_TEST__.commands.getHistoryItems();
                 if (r.status !== "ok") throw new Error(r.error); return r.data;`);
};

// Past onboarding straight to the main view (the model is there, the tutorial marked as seen).
async function toMainView() {
  await app.inWindow("main");
  await app.run(`localStorage.setItem("vellacor_tutorial_v1", "1"); window.__old_document = true; location.reload();`);
  await until("the main view", () =>
    app.run(`return !window.__old_document && document.querySelector("[data-onboarding]")?.dataset.onboarding === "done"`));
}

describe("history page", { skip: !MODEL && "no tiny model (VELLACOR_VIEWS_MODEL)" }, () => {
  it("plays a dictation's entry from its recording, saves it and deletes it", async () => {
    // The dictation of the overlay test left its entry; make one if it ran alone.
    let entries = (await historyItems()).filter((i) => i.type === "individual" && i.transcription_text === MODEL_TEXT);
    if (entries.length === 0) {
      app.secondLaunch("--toggle-transcription");
      await sleep(1000);
      spawnSync("paplay", [`--device=${process.env.VELLACOR_TEST_SINK ?? ""}`, speech], { timeout: 20000 });
      app.secondLaunch("--toggle-transcription");
      await until("the dictation's entry", async () =>
        (await historyItems()).some((i) => i.type === "individual" && i.transcription_text === MODEL_TEXT), 60000);
      entries = (await historyItems()).filter((i) => i.type === "individual" && i.transcription_text === MODEL_TEXT);
    }
    const entry = entries[0];
    assert.ok(entry.file_name, "the entry has a recording");

    await toMainView();
    assert.ok(await click("[data-testid=open-settings]"));
    await until("the settings page", () => app.run(`return !!document.querySelector("nav [data-section=history]")`));
    assert.ok(await click("nav [data-section=history]"));
    await until("the history list", () => app.run(`return !!document.querySelector("[data-testid=history-list]")`));
    assert.ok(await click("[data-testid=history-tab-individual]"));
    const row = `[data-testid=history-entry][data-id="${entry.id}"]`;
    await until("the entry row", () => app.run(`return !!document.querySelector(arguments[0])`, row));
    assert.equal(await app.run(`return document.querySelector(arguments[0] + " [data-testid=entry-text]").textContent`, row), MODEL_TEXT);
    assert.equal(await app.run(`return !!document.querySelector(arguments[0] + " [data-testid=entry-reveal]")`, row), true);

    // Nothing is fetched until play; then the recording streams from the media URL of its path.
    assert.equal(await app.run(`return document.querySelector(arguments[0] + " audio").getAttribute("src")`, row), null);
    await gestureClick(`${row} [data-testid=audio-player-play]`);
    await until("a playing recording", () =>
      app.run(`const a = document.querySelector(arguments[0] + " audio"); return a && a.currentTime > 0.2 && a.duration > 1;`, row), 20000);
    const src = await app.run(`return document.querySelector(arguments[0] + " audio").src`, row);
    const path = await app.evalAsync(`return (await window.__VELLACOR_PAGE_TEST__.commands.getAudioFilePath(arguments[0])).data`, entry.file_name);
    assert.equal(src, await app.run("return window.__VELLACOR_PAGE_TEST__.convertFileSrc(arguments[0])", path));
    assert.equal(await app.run(`return document.querySelector(arguments[0] + " [data-testid=audio-player-play]").getAttribute("aria-label")`, row), "Pause");
    assert.ok(await click(`${row} [data-testid=audio-player-play]`));
    await until("the pause", () => app.run(`return document.querySelector(arguments[0] + " audio").paused`, row));

    // Right to left the thumb starts at the right: the played part of the
    // track fills from there, and turns back when the language does.
    const seekBar = () => app.run(`const el = document.querySelector(arguments[0] + " [data-testid=audio-player-seek]");
      return { direction: getComputedStyle(el).direction, fill: el.style.background };`, row);
    const language = (code) => app.evalAsync(`await window.__VELLACOR_PAGE_TEST__.commands.changeAppLanguageSetting(arguments[0]);
      await window.__VELLACOR_PAGE_TEST__.syncLanguage();`, code);
    assert.match((await seekBar()).fill, /^linear-gradient\(to right/);
    try {
      await language("ar");
      await until("the bar right to left", async () => (await seekBar()).direction === "rtl");
      assert.match((await seekBar()).fill, /^linear-gradient\(to left/);
    } finally {
      await language("en");
    }
    await until("the bar left to right", async () => /^linear-gradient\(to right/.test((await seekBar()).fill));

    // Saved: the back end's change comes back through the reload.
    assert.ok(await click(`${row} [data-testid=entry-save]`));
    await until("the saved star", () => app.run(`return document.querySelector(arguments[0] + " [data-testid=entry-save]").getAttribute("aria-pressed") === "true"`, row));
    assert.equal((await historyItems()).find((i) => i.id === entry.id)?.saved, true);

    assert.ok(await click(`${row} [data-testid=entry-delete]`));
    await until("the row gone", () => app.run(`return !document.querySelector(arguments[0])`, row));
    assert.equal((await historyItems()).some((i) => i.id === entry.id), false);
    assert.equal(await app.run(`return !!document.querySelector("[data-testid=history-delete-error]")`), false);
    assert.ok(await click("[data-testid=settings-close]"));
  });
});

describe("history page on first opening", () => {
  it("opens on the tab that has entries and plays after a refused start", async () => {
    const items = await historyItems();
    assert.equal(items.filter((i) => i.type === "meeting").length, 0, "a meeting session exists: nothing to test");
    const wavPath = join(app.home, "history-play.wav");
    execFileSync("cp", [speech, wavPath]);
    const r = await app.evalAsync(
      `return await window.__VELLACOR_PAGE_TEST__.commands.saveFileTranscriptionToHistory(arguments[0], "history-play.wav", "Played twice.", null);`,
      wavPath,
    );
    assert.equal(r.status, "ok", JSON.stringify(r));
    await toMainView();
    assert.ok(await click("[data-testid=open-settings]"));
    await until("the settings page", () => app.run(`return !!document.querySelector("nav [data-section=history]")`));
    assert.ok(await click("nav [data-section=history]"));
    await until("the entry", () =>
      app.run(`return [...document.querySelectorAll("[data-testid=history-entry]")].some((e) => e.textContent.includes("Played twice."))`));
    assert.equal(await app.run(`return document.querySelector("[data-testid=history-tab-individual]").getAttribute("aria-selected")`), "true");

    const row = await app.run(`return [...document.querySelectorAll("[data-testid=history-entry]")].find((e) => e.textContent.includes("Played twice.")).dataset.id`);
    const sel = `[data-testid=history-entry][data-id="${row}"]`;
    // A scripted click is no user gesture: the web view refuses to start playback.
    assert.ok(await click(`${sel} [data-testid=audio-player-play]`));
    await until("the fetched source", () => app.run(`return !!document.querySelector(arguments[0] + " audio")?.getAttribute("src")`, sel));
    await sleep(1500);
    assert.equal(await app.run(`return document.querySelector(arguments[0] + " audio").paused`, sel), true, "played without a gesture: nothing was refused");
    assert.equal(await app.run(`return !!document.querySelector(arguments[0] + " [data-testid=audio-player-play]")`, sel), true, "the refused start left no play button");
    await gestureClick(`${sel} [data-testid=audio-player-play]`);
    await until("a playing recording", () => app.run(`return document.querySelector(arguments[0] + " audio").currentTime > 0.2`, sel), 20000);
    await app.run(`document.querySelector(arguments[0] + " audio").pause()`, sel);
    assert.ok(await click("[data-testid=settings-close]"));
  });

  it("keeps the tab the user chose when the history is reloaded", async () => {
    await toMainView();
    assert.ok(await click("[data-testid=open-settings]"));
    await until("the settings page", () => app.run(`return !!document.querySelector("nav [data-section=history]")`));
    assert.ok(await click("nav [data-section=history]"));
    const tabs = () =>
      app.run(`const tab = (id) => document.querySelector("[data-testid=history-tab-" + id + "]");
               if (!tab("meetings")) return null;
               return { meetings: tab("meetings").getAttribute("aria-selected") === "true",
                        individual: tab("individual").getAttribute("aria-selected") === "true",
                        individualLabel: tab("individual").textContent };`);
    await until("the history tabs", async () => (await tabs()) !== null);
    assert.equal((await tabs()).individual, true, "opened on the empty Meetings tab");

    assert.ok(await click("[data-testid=history-tab-meetings]"));
    await until("the chosen tab", async () => (await tabs()).meetings);
    const before = (await tabs()).individualLabel;
    // A new dictation entry: the back end's "history-updated" reloads the list.
    const wavPath = join(app.home, "history-reload.wav");
    execFileSync("cp", [speech, wavPath]);
    const r = await app.evalAsync(
      `return await window.__VELLACOR_PAGE_TEST__.commands.saveFileTranscriptionToHistory(arguments[0], "history-reload.wav", "Reloaded.", null);`,
      wavPath,
    );
    assert.equal(r.status, "ok", JSON.stringify(r));
    await until("the reloaded list", async () => (await tabs()).individualLabel !== before);
    const after = await tabs();
    assert.equal(after.meetings, true, "the reload took the user's tab away");
    assert.equal(after.individual, false);
    assert.ok(await click("[data-testid=settings-close]"));
  });
});

describe("meeting view", { skip: !MODEL && "no tiny model (VELLACOR_VIEWS_MODEL)" }, () => {
  it("starts the meeting microphone from its header and shows the spoken utterance as a settled bubble", async () => {
    await toMainView();
    const header = () =>
      app.run(`const b = document.querySelector("[data-testid=meeting-mic]");
               return b && { label: b.getAttribute("aria-label"), disabled: b.disabled };`);
    await until("the meeting header", async () => (await header())?.label === "Mic ON");
    // A meeting needs the model loaded (a dictation loads it on demand; selecting it does too).
    await app.evalAsync(`const t = window.__VELLACOR_PAGE_TEST__;
      const r = await t.commands.setActiveModel("tiny-views"); if (r.status !== "ok") throw new Error(r.error);`);
    await until("the loaded model", () =>
      app.evalAsync(`const r = await window.__VELLACOR_PAGE_TEST__.commands.isModelLoading(); return r.status === "ok" && r.data === false;`));
    assert.equal(await app.run(`return document.querySelector("[data-testid=meeting-clear]").disabled`), true);
    assert.ok(await click("[data-testid=meeting-mic]"));
    // The button follows the back end's state event, not the call's return.
    await until("the running microphone", async () => (await header())?.label === "Mic OFF", 30000);
    const sink = process.env.VELLACOR_TEST_SINK;
    spawnSync("paplay", [...(sink ? [`--device=${sink}`] : []), speech], { timeout: 20000 });
    await until("the settled bubble", () =>
      app.run(`return [...document.querySelectorAll("[data-testid=meeting-entry]")].some((e) =>
                 e.dataset.source === "user" && e.dataset.final === "true" && e.textContent.includes("The page heard this."))`), 60000);
    assert.ok(await app.run(`return document.querySelectorAll("[data-testid=meeting-time]").length >= 1`));
    assert.ok(await click("[data-testid=meeting-mic]"));
    await until("the stopped microphone", async () => (await header())?.label === "Mic ON", 30000);
    assert.equal(await app.run(`return document.querySelector("[data-testid=meeting-clear]").disabled`), false);
    assert.ok(await click("[data-testid=meeting-clear]"));
    await until("the empty transcript", () => app.run(`return !!document.querySelector("[data-testid=meeting-empty]")`));
  });
});

describe("meeting view across pages", { skip: !MODEL && "no tiny model (VELLACOR_VIEWS_MODEL)" }, () => {
  it("shows the running microphone and keeps the transcript after settings and the file page were open", async () => {
    await toMainView();
    const state = () =>
      app.run(`const b = document.querySelector("[data-testid=meeting-mic]");
               return b && { label: b.getAttribute("aria-label"), running: b.classList.contains("btn-primary"),
                 bubbles: [...document.querySelectorAll("[data-testid=meeting-text]")].map((e) => e.textContent) };`);
    await app.evalAsync(`const r = await window.__VELLACOR_PAGE_TEST__.commands.setActiveModel("tiny-views"); if (r.status !== "ok") throw new Error(r.error);`);
    await until("the loaded model", () =>
      app.evalAsync(`const r = await window.__VELLACOR_PAGE_TEST__.commands.isModelLoading(); return r.status === "ok" && r.data === false;`));
    await until("the idle header", async () => (await state())?.label === "Mic ON");
    assert.ok(await click("[data-testid=meeting-mic]"));
    await until("the running microphone", async () => (await state())?.label === "Mic OFF", 30000);
    const segment = { text: "Kept across pages.", timestamp: Date.now(), sessionId: 1, messageId: 1, isFinal: true, source: "system" };
    await app.evalAsync(`await window.__VELLACOR_PAGE_TEST__.emitTo("main", "transcription-segment", arguments[0]);`, segment);
    await until("the bubble", async () => (await state())?.bubbles.includes("Kept across pages."));

    for (const [open, back] of [
      ["[data-testid=open-settings]", "[data-testid=settings-close]"],
      ["[data-testid=open-file-transcription]", "[data-testid=file-back]"],
    ]) {
      assert.ok(await click(open), open);
      await until(`the page behind ${open}`, () => app.run(`return !!document.querySelector(arguments[0])`, back));
      await sleep(300);
      assert.ok(await click(back), back);
      await until("the meeting view again", async () => (await state()) !== null);
      const v = await state();
      assert.equal(v.label, "Mic OFF", `the header forgot the running microphone after ${open}`);
      assert.equal(v.running, true, `the microphone button looks off after ${open}`);
      assert.deepEqual(v.bubbles, ["Kept across pages."], `the transcript after ${open}`);
    }
    // One click stops what is running: the header did not fall back to "start".
    assert.ok(await click("[data-testid=meeting-mic]"));
    await until("the stopped microphone", async () => (await state())?.label === "Mic ON", 30000);
    assert.ok(await click("[data-testid=meeting-clear]"));
    await until("the empty transcript", () => app.run(`return !!document.querySelector("[data-testid=meeting-empty]")`));
  });
});

describe("meeting sessions in the history", { skip: !MODEL && "no tiny model (VELLACOR_VIEWS_MODEL)" }, () => {
  it("shows a session's date and source in the interface language", async () => {
    const session = (await historyItems()).find((i) => i.type === "meeting" && i.segments.some((s) => /Meeting \(Mic\)/.test(s.title)));
    assert.ok(session, "the meeting test left no session with a microphone segment");
    await toMainView();
    const r = await app.evalAsync(`return await window.__VELLACOR_PAGE_TEST__.commands.changeAppLanguageSetting("de");`);
    assert.equal(r.status, "ok");
    await app.evalAsync(`await window.__VELLACOR_PAGE_TEST__.syncLanguage();`);
    try {
      assert.ok(await click("[data-testid=open-settings]"));
      await until("the settings page", () => app.run(`return !!document.querySelector("nav [data-section=history]")`));
      assert.ok(await click("nav [data-section=history]"));
      const sel = `[data-testid=history-session][data-id="${session.id}"]`;
      await until("the session", () => app.run(`return !!document.querySelector(arguments[0])`, sel));
      const v = await app.run(`const s = document.querySelector(arguments[0]);
        return { title: s.querySelector("[data-testid=session-title]").textContent.trim(),
                 badges: [...s.querySelectorAll("[data-testid=segment-source]")].map((b) => b.textContent),
                 dates: s.querySelectorAll("[data-testid=session-date]").length };`, sel);
      const expected = await app.run(`return new Intl.DateTimeFormat("de", { year: "numeric", month: "long", day: "numeric", hour: "2-digit", minute: "2-digit" })
        .format(new Date(arguments[0] * 1000))`, session.start_timestamp);
      assert.equal(v.title, expected, "the session's title is not the German date");
      assert.equal(v.dates, 0, "the date is shown twice");
      assert.ok(v.badges.includes("Mikro"), `badges ${v.badges}`);
      assert.ok(!v.badges.includes("Mic"), `badges ${v.badges}`);
      assert.ok(await click("[data-testid=settings-close]"));
    } finally {
      await app.evalAsync(`await window.__VELLACOR_PAGE_TEST__.commands.changeAppLanguageSetting("en"); await window.__VELLACOR_PAGE_TEST__.syncLanguage();`);
    }
  });
});

// The file dialog is a GTK file chooser: type the path into its location field.
function dialogTitle() {
  try {
    return execFileSync("xdotool", ["getactivewindow", "getwindowname"], { encoding: "utf8" }).trim();
  } catch {
    return "";
  }
}

// Opens the file dialog from the drop zone (or another control) and waits
// until it has the focus, so that the keys typed next reach it and not the page.
async function openFileDialog(control = "[data-testid=file-drop-zone]") {
  await app.run(`document.querySelector(arguments[0]).click()`, control);
  // The dialog is titled as the page, not with the program's name.
  await until("the file dialog", async () => dialogTitle() === "File Transcription", 15000).catch(() =>
    assert.fail(`the file dialog is titled ${JSON.stringify(dialogTitle())}`));
}

// Types the path into the dialog's location field. On a busy machine the
// field's completion can swallow a key or the Return, leaving the dialog open:
// then the whole path is typed again.
async function chooseInDialog(path) {
  const env = process.env;
  for (let attempt = 0; attempt < 3; ++attempt) {
    execFileSync("xdotool", ["sleep", "0.5", "key", "ctrl+l", "sleep", "0.3", "key", "ctrl+a", "type", "--delay", "5", path], { env });
    execFileSync("xdotool", ["sleep", "0.5", "key", "Return"], { env });
    const closed = await until("the dialog to close", async () => dialogTitle() !== "File Transcription", 5000)
      .then(() => true, () => false);
    if (closed) return;
  }
  assert.fail("the file dialog did not take the path");
}

// Twenty minutes of speech: long enough to be still running while a test
// reads the page's state and clicks, where the tiny model reads four minutes
// in under a second.
function longRecording() {
  const long = `${speechDir}/long.wav`;
  if (!existsSync(long)) assert.equal(spawnSync("sox", [speech, "-r", "16000", long, "repeat", "300"]).status, 0, "sox failed");
  return long;
}

describe("file transcription page", { skip: !MODEL && "no tiny model (VELLACOR_VIEWS_MODEL)" }, () => {
  it("transcribes a chosen media file on the device, saves it to the history and lists it", async () => {
    // The media libraries load with the first decoded file, not with every start.
    const mediaLoaded = () => readFileSync(`/proc/${app.appPid()}/maps`, "utf8").includes("/libavformat.so");
    assert.equal(mediaLoaded(), false, "the media libraries were loaded before any file was decoded");
    await toMainView();
    assert.ok(await click("[data-tutorial-target=file-transcription]"));
    await until("the file page", () => app.run(`return !!document.querySelector("[data-testid=file-drop-zone]")`));
    // On the empty page "New Upload" has nothing to leave: it opens the chooser.
    await openFileDialog("[data-testid=file-new-upload]");
    await chooseInDialog(speech);
    await until("the result", () => app.run(`return !!document.querySelector("[data-testid=file-result]")`), 60000);
    assert.ok(mediaLoaded(), "the file was decoded without the media decoder library");
    const result = await app.run(`return {
      name: document.querySelector("[data-testid=file-result-name]").textContent,
      text: document.querySelector("[data-testid=file-result]").textContent }`);
    assert.equal(result.name, "speech.wav");
    assert.match(result.text, /The page heard this\./);
    // The chosen file plays from the media URL of its path, not from a read of the whole file.
    await gestureClick("[data-testid=file-result] [data-testid=audio-player-play]");
    await until("the playing file", () => app.run(`const a = document.querySelector("[data-testid=file-result] audio"); return a && a.currentTime > 0.2;`), 20000);
    assert.equal(
      await app.run(`return document.querySelector("[data-testid=file-result] audio").src`),
      await app.run("return window.__VELLACOR_PAGE_TEST__.convertFileSrc(arguments[0])", speech),
    );
    await app.run(`document.querySelector("[data-testid=file-result] audio").pause()`);

    assert.ok(await click("[data-testid=file-save]"));
    await until("the saved mark", () => app.run(`return document.querySelector("[data-testid=file-save]").disabled`));
    // The "Saved" toast, once, clear of the page's header row and of the
    // result's own header (its file name, Copy and Save), and inside the
    // window. Measured where it comes to rest (its layout box in the toast
    // list, without the transform that slides it in), not where the slide is.
    const shown = `[...document.querySelectorAll("[data-sonner-toast][data-mounted=true]:not([data-removed=true])")]`;
    const toasts = () =>
      app.run(`return ${shown}.map((e) => {
        const list = e.offsetParent.getBoundingClientRect();
        const top = list.top + e.offsetTop, left = list.left + e.offsetLeft;
        return { top, left, bottom: top + e.offsetHeight, right: left + e.offsetWidth, text: e.textContent };
      })`);
    const covered = await app.run(`const box = (e) => { const r = e.getBoundingClientRect(); return { top: r.top, bottom: r.bottom, left: r.left, right: r.right }; };
      return [document.querySelector("[data-testid=file-back]").closest("[data-drag-region]"),
              document.querySelector("[data-testid=file-result-name]").parentElement].map(box);`);
    const overlaps = (a, b) => a.top < b.bottom && b.top < a.bottom && a.left < b.right && b.left < a.right;
    const height = await app.run(`return innerHeight`);
    await until("the saved toast clear of the headers", async () => {
      const t = await toasts();
      return t.length === 1 && /Saved/.test(t[0].text) && t[0].top >= 0 && t[0].bottom <= height &&
        covered.every((c) => !overlaps(t[0], c));
    }, 5000).catch(async () => assert.fail(`toasts ${JSON.stringify(await toasts())} against ${JSON.stringify(covered)} in ${height}`));
    await until("the history row", () =>
      app.run(`return [...document.querySelectorAll("[data-testid=file-history-row]")].some((r) => r.textContent.includes("speech.wav"))`));
    const saved = (await historyItems()).find((i) => i.title === "File: speech.wav");
    assert.ok(saved, "no history entry titled File: speech.wav");
    assert.match(saved.transcription_text, /The page heard this\./);
    assert.ok(Array.isArray(saved.file_transcription_segments) && saved.file_transcription_segments.length >= 1);

    // Opening the entry shows its text and a player of its own recording.
    await app.run(`[...document.querySelectorAll("[data-testid=file-history-row]")].find((r) => r.textContent.includes("speech.wav")).click()`);
    await until("the opened entry", () => app.run(`return !!document.querySelector("[data-testid=file-entry]")`));
    assert.match(await app.run(`return document.querySelector("[data-testid=file-entry]").textContent`), /The page heard this\./);
  });

  it("keeps a newer file's outcome when an older transcription finishes later, and a forged drop gains no access", async () => {
    // A long recording keeps the first transcription busy for a while.
    const long = longRecording();
    // A file the window was never given: the drop event below is sent by a
    // page, not by the desktop, so the back end grants nothing for it.
    const unseen = `${speechDir}/unseen.wav`;
    execFileSync("cp", [speech, unseen]);
    const completed = () => (app.logText().match(/Transcription completed in/g) ?? []).length;

    if (!(await click("[data-testid=file-new-upload]"))) {
      await toMainView();
      assert.ok(await click("[data-tutorial-target=file-transcription]"));
    }
    await until("the drop zone", () => app.run(`return !!document.querySelector("[data-testid=file-drop-zone]")`));
    await openFileDialog();
    await chooseInDialog(long);
    await until("the processing state", () => app.run(`return !!document.querySelector("[data-testid=file-processing]")`), 30000);
    const before = completed();
    await app.evalAsync(`await window.__VELLACOR_PAGE_TEST__.emitTo("main", "vellacor://drag-drop", { paths: [arguments[0]], position: { x: 1, y: 1 } });`, unseen);
    await until("the refused newer file", () => app.run(`return !!document.querySelector("[data-testid=file-error]")`), 30000);
    const error = await app.run(`return document.querySelector("[data-testid=file-error] p").textContent`);
    assert.match(error, /^forbidden path: .*unseen\.wav$/, error);
    assert.equal(completed(), before, "the long transcription ended before the newer file came: nothing was tested");
    // The long transcription ends later; its result must not replace the newer outcome.
    await until("the end of the long transcription", async () => completed() > before, 120000);
    await sleep(500);
    assert.equal(await app.run(`return !!document.querySelector("[data-testid=file-result]")`), false, "the older result overwrote the newer file's outcome");
    assert.equal(await app.run(`return document.querySelector("[data-testid=file-error] p")?.textContent`), error);
  });

  it("stops a running transcription in the back end from its Cancel button, a new upload or leaving the page", async () => {
    const long = longRecording();
    const count = (pattern) => (app.logText().match(pattern) ?? []).length;
    for (const [how, selector] of [
      ["its Cancel button", "[data-testid=file-cancel]"],
      ["a new upload", "[data-testid=file-new-upload]"],
      ["leaving the page", "[data-testid=file-back]"],
    ]) {
      // "New Upload" opens the chooser when the drop zone is already shown.
      const atDropZone = () => app.run(`return !!document.querySelector("[data-testid=file-drop-zone]")`);
      if (!(await atDropZone()) && !(await click("[data-testid=file-new-upload]"))) {
        await toMainView();
        assert.ok(await click("[data-tutorial-target=file-transcription]"));
      }
      await until("the drop zone", atDropZone);
      const started = count(/File transcription: upload_base=/g);
      const cancelled = count(/File transcription cancelled/g);
      const completed = count(/Transcription completed in/g);
      await openFileDialog();
      await chooseInDialog(long);
      await until("the processing state", () => app.run(`return !!document.querySelector("[data-testid=file-processing]")`), 30000);
      // The back end has taken the file (the page shows its state before the call).
      await until("the back end's run", async () => count(/File transcription: upload_base=/g) > started, 30000);
      assert.ok(await click(selector), `no ${selector}`);
      if (how !== "leaving the page")
        await until(`the drop zone after ${how}`, () => app.run(`return !!document.querySelector("[data-testid=file-drop-zone]")`), 5000);
      await until(`the back end stopping after ${how}`, async () => count(/File transcription cancelled/g) > cancelled, 60000);
      await sleep(500);
      assert.equal(count(/Transcription completed in/g), completed, `the transcription ran on after ${how}`);
      assert.equal(await app.run(`return !!document.querySelector("[data-testid=file-error]")`), false, `an error after ${how}`);
    }
  });
});

// The executable behind a wrapper that mounts its data folder read-only in a
// mount namespace of its own (a user namespace needs no privileges), as on a
// read-only file system; empty when this machine allows no such mount.
function readOnlyDataLauncher(dir) {
  if (spawnSync("unshare", ["--user", "--map-root-user", "--mount", "true"]).status !== 0) return "";
  const launcher = join(dir, "read-only-data");
  writeFileSync(
    launcher,
    `#!/bin/sh
d="$XDG_DATA_HOME/com.vellacor.app"
exec unshare --user --map-root-user --mount /bin/sh -c 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && exec "$0" "$@"' ${JSON.stringify(binary)} "$d" "$@"
`,
    { mode: 0o755 },
  );
  return launcher;
}

describe("history page with a data folder that cannot be written", { skip: !MODEL && "no tiny model (VELLACOR_VIEWS_MODEL)" }, () => {
  let ro;
  let launcherDir;
  before(async () => {
    launcherDir = mkdtempSync(join(tmpdir(), "vellacor-views-ro-"));
    const launcher = readOnlyDataLauncher(launcherDir);
    if (!launcher) return;
    ro = await startApp({
      binary: launcher,
      files: { "data/com.vellacor.app/settings_store.json": settingsRecord(), "data/com.vellacor.app/models/tiny-views.bin": readFileSync(MODEL) },
      waitFor: ["main"],
    });
  });
  after(async () => {
    await ro?.stop();
    if (launcherDir) rmSync(launcherDir, { recursive: true, force: true });
  });

  it("says that the history is unavailable and why", async (t) => {
    if (!ro) return t.skip("this machine allows no read-only mount");
    await ro.run(`localStorage.setItem("vellacor_tutorial_v1", "1"); window.__old_document = true; location.reload();`);
    await until("the main view", () =>
      ro.run(`return !window.__old_document && document.querySelector("[data-onboarding]")?.dataset.onboarding === "done"`));
    await ro.run(`document.querySelector("[data-testid=open-settings]").click()`);
    await until("the settings page", () => ro.run(`return !!document.querySelector("nav [data-section=history]")`));
    await ro.run(`document.querySelector("nav [data-section=history]").click()`);
    await until("the history's state", () => ro.run(`return !!document.querySelector("[data-testid=history-unavailable]")`), 15000);
    const text = await ro.run(`return document.querySelector("[data-testid=history-unavailable]").textContent`);
    assert.equal(
      text,
      `History is unavailable: \u2068The recordings folder ${join(ro.paths.data, "recordings")} cannot be created: Read-only file system\u2069`,
    );
    assert.match(ro.logText(), /starting without history until it can be created/);
  });
});
