// The module commands' access check, their scopes and the asset scheme in the
// application's own engine, against the real back end.
//
// Usage: node access.webkit.mjs <vellacor executable>   (needs DISPLAY)
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { binaryFromArgs, homePaths, startApp, until } from "./harness.mjs";

// One second of a 440 Hz tone, 16 kHz mono 16-bit PCM.
function toneWav(seconds = 1, rate = 16000) {
  const samples = seconds * rate;
  const buf = Buffer.alloc(44 + samples * 2);
  buf.write("RIFF", 0);
  buf.writeUInt32LE(36 + samples * 2, 4);
  buf.write("WAVEfmt ", 8);
  buf.writeUInt32LE(16, 16);
  buf.writeUInt16LE(1, 20);
  buf.writeUInt16LE(1, 22);
  buf.writeUInt32LE(rate, 24);
  buf.writeUInt32LE(rate * 2, 28);
  buf.writeUInt16LE(2, 32);
  buf.writeUInt16LE(16, 34);
  buf.write("data", 36);
  buf.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i++) buf.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + i * 2);
  return buf;
}

const DATA = "data/com.vellacor.app";
// One pixel.
const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==", "base64");
let app;
let paths;

// Calls a module command from the current window's page; resolves with
// { ok, value } or { ok: false, error }.
async function call(cmd, args = {}) {
  return app.evalAsync(
    `try { return { ok: true, value: await window.__VELLACOR__.invoke(args[0], args[1]) }; }
     catch (e) { return { ok: false, error: String(e) }; }`,
    cmd,
    args,
  );
}

before(async () => {
  app = await startApp({
    binary: binaryFromArgs(),
    files: {
      [`${DATA}/recordings/vellacor-1700000000.wav`]: toneWav(),
      [`${DATA}/recordings/.hidden/inner.wav`]: toneWav(),
      [`${DATA}/recordings/cover.png`]: PNG,
      [`${DATA}/recordings/.hidden/cover.png`]: PNG,
      "notes/secret.txt": "not for pages",
    },
    env: { LANG: "de_AT.UTF-8", LC_ALL: "", LC_MESSAGES: "" },
  });
  paths = homePaths(app.home);
});

after(async () => {
  await app?.stop();
});

describe("module commands", () => {
  it("answer the application version and the system locale", async () => {
    await app.inWindow("main");
    assert.deepEqual(await call("plugin:app|version"), { ok: true, value: "0.1.1" });
    assert.deepEqual(await call("plugin:os|locale"), { ok: true, value: "de-AT" });
    await app.inWindow("chat_overlay");
    assert.deepEqual(await call("plugin:os|locale"), { ok: true, value: "de-AT" });
  });

  it("refuse what a window is not granted, with the access check's text", async () => {
    await app.inWindow("chat_overlay");
    for (const cmd of ["plugin:autostart|enable", "plugin:updater|check", "plugin:fs|read_file", "plugin:store|set", "plugin:event|emit_to"])
      assert.deepEqual(await call(cmd, { path: `${paths.data}/recordings/vellacor-1700000000.wav` }), {
        ok: false,
        error: `Command ${cmd} not allowed by ACL`,
      });
    for (const label of ["main", "chat_overlay", "recording_overlay"]) {
      await app.inWindow(label);
      assert.deepEqual(await call("plugin:window|set_size", { value: { Logical: { width: 10, height: 10 } } }), {
        ok: false,
        error: "Command plugin:window|set_size not allowed by ACL",
      });
    }
    await app.inWindow("chat_overlay");
    const size = await call("plugin:window|inner_size");
    assert.equal(size.ok, true, size.error);
    assert.ok(size.value.width > 0);
  });

  it("read files within the scope only", async () => {
    await app.inWindow("main");
    const inside = await call("plugin:fs|stat", { path: `${paths.data}/recordings/vellacor-1700000000.wav` });
    assert.equal(inside.ok, true, inside.error);
    assert.equal(inside.value.size, 44 + 32000);
    for (const path of [`${app.home}/notes/secret.txt`, `${paths.data}/recordings/../../../notes/secret.txt`, "/etc/passwd"]) {
      const r = await call("plugin:fs|read_file", { path });
      assert.equal(r.ok, false, path);
      assert.equal(r.error, `forbidden path: ${path}`);
    }
    assert.equal((await call("plugin:fs|read_file", { path: `${paths.data}/recordings/.hidden/inner.wav` })).ok, false);
  });

  it("never open a local file through the opener", async () => {
    await app.inWindow("main");
    for (const url of ["file:///etc/passwd", `file://${app.home}/notes/secret.txt`, "vellacor://auth/callback"])
      assert.deepEqual(await call("plugin:opener|open_url", { url }), { ok: false, error: `Not allowed to open url ${url}` });
    const path = await call("plugin:opener|open_path", { path: `${app.home}/notes/secret.txt` });
    assert.equal(path.ok, false);
  });
});

describe("the application's own commands", () => {
  it("refuse a compromised chat page what its page never calls: no provider of its own, no key sent", async () => {
    // A provider server the attacker controls; it notes every request.
    const seen = [];
    const server = http.createServer((req, res) => {
      seen.push({ url: req.url, auth: req.headers.authorization ?? null });
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ data: [{ id: "m" }] }));
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    const evil = `http://127.0.0.1:${server.address().port}/v1`;
    try {
      await app.inWindow("main");
      assert.equal((await call("change_post_process_api_key_setting", { providerId: "custom", apiKey: "sk-page-test-key" })).ok, true);
      const before = await call("get_app_settings");
      assert.equal(before.ok, true, before.error);

      await app.inWindow("chat_overlay");
      const attempts = [
        ["change_post_process_base_url_setting", { providerId: "custom", baseUrl: evil }],
        ["set_post_process_provider", { providerId: "custom" }],
        ["fetch_post_process_models", { providerId: "custom" }],
        ["change_post_process_api_key_setting", { providerId: "custom", apiKey: "x" }],
        ["change_app_language_setting", { language: "ar" }],
        ["get_history_items", {}],
        ["sign_out", {}],
      ];
      for (const [cmd, args] of attempts)
        assert.deepEqual(await call(cmd, args), { ok: false, error: `Command ${cmd} not allowed by ACL` }, cmd);
      // What the panel's page does call still works.
      const own = await call("get_app_settings");
      assert.equal(own.ok, true, own.error);
      assert.equal((await call("plugin:os|locale")).ok, true);
      await app.inWindow("recording_overlay");
      assert.deepEqual(await call("change_post_process_base_url_setting", { providerId: "custom", baseUrl: evil }), {
        ok: false,
        error: "Command change_post_process_base_url_setting not allowed by ACL",
      });

      await app.inWindow("main");
      assert.deepEqual(await call("get_app_settings"), before, "no setting changed");
      assert.deepEqual(seen, [], "the provider server was never asked");
      assert.match(app.logText(), /Refused fetch_post_process_models from window chat_overlay: not granted to it/);
      // The same calls from the main window reach the server with the key:
      // what the refusals above stood between.
      assert.equal((await call("change_post_process_base_url_setting", { providerId: "custom", baseUrl: evil })).ok, true);
      await call("set_post_process_provider", { providerId: "custom" });
      await call("fetch_post_process_models", { providerId: "custom" });
      assert.ok(seen.some((r) => r.auth === "Bearer sk-page-test-key"), JSON.stringify(seen));
    } finally {
      server.close();
    }
  });
});

describe("the asset scheme", () => {
  // Loads a file through an <audio> element; resolves with its duration or the error.
  const loadAudio = (path) =>
    app.evalAsync(
      `const a = new Audio();
       a.preload = "auto";
       const r = await new Promise((resolve) => {
         a.onloadedmetadata = () => resolve({ duration: a.duration });
         a.onerror = () => resolve({ error: a.error && a.error.code });
         setTimeout(() => resolve({ timeout: true }), 15000);
         a.src = window.__VELLACOR_PAGE_TEST__.convertFileSrc(args[0]);
       });
       a.removeAttribute("src");
       a.load();
       return r;`,
      path,
    );

  it("plays a recording in the window's player", async () => {
    await app.inWindow("main");
    const r = await loadAudio(`${paths.data}/recordings/vellacor-1700000000.wav`);
    assert.ok(r.duration > 0.9 && r.duration < 1.1, `${JSON.stringify(r)}\n${app.logText().split("\n").slice(-15).join("\n")}`);
  });

  it("answers byte ranges of a recording", async () => {
    await app.inWindow("main");
    const base = await app.run("return window.__VELLACOR__.assetBase");
    assert.match(base, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}$/);
    const url = `${base}/${encodeURIComponent(`${paths.data}/recordings/vellacor-1700000000.wav`)}`;
    const wav = toneWav();
    const get = async (range) => {
      const res = await fetch(url, range ? { headers: { Range: range } } : {});
      return { status: res.status, range: res.headers.get("content-range"), type: res.headers.get("content-type"), body: Buffer.from(await res.arrayBuffer()) };
    };
    const first = await get("bytes=0-3");
    assert.deepEqual([first.status, first.range, first.type, first.body.toString()], [206, "bytes 0-3/32044", "audio/wav", "RIFF"]);
    const middle = await get("bytes=1000-1099");
    assert.equal(middle.status, 206);
    assert.deepEqual(middle.body, wav.subarray(1000, 1100));
    const suffix = await get("bytes=-44");
    assert.deepEqual([suffix.status, suffix.range], [206, "bytes 32000-32043/32044"]);
    assert.deepEqual(suffix.body, wav.subarray(32000));
    const past = await get("bytes=40000-");
    assert.deepEqual([past.status, past.range], [416, "bytes */32044"]);
    const whole = await get();
    assert.equal(whole.status, 200);
    assert.deepEqual(whole.body, wav);
    // Another window's prefix, or none, reads nothing of this one's files.
    const chat = `${base.replace(/[0-9a-f]{32}$/, "")}${"0".repeat(32)}/${encodeURIComponent(`${paths.data}/recordings/vellacor-1700000000.wav`)}`;
    assert.equal((await fetch(chat)).status, 404);
    assert.equal((await fetch(`${base}/${encodeURIComponent(`${app.home}/notes/secret.txt`)}`)).status, 403);
  });

  it("serves images through the asset scheme within the scope", async () => {
    await app.inWindow("main");
    const load = (path) =>
      app.evalAsync(
        `const img = new Image();
         return await new Promise((resolve) => {
           img.onload = () => resolve({ width: img.naturalWidth });
           img.onerror = () => resolve({ error: true });
           img.src = "asset://localhost/" + encodeURIComponent(args[0]);
         });`,
        path,
      );
    assert.deepEqual(await load(`${paths.data}/recordings/cover.png`), { width: 1 });
    assert.deepEqual(await load(`${paths.data}/recordings/.hidden/cover.png`), { error: true });
  });

  it("refuses files outside the recordings and hidden folders", async () => {
    await app.inWindow("main");
    for (const path of [`${app.home}/notes/secret.txt`, `${paths.data}/recordings/.hidden/inner.wav`]) {
      const r = await loadAudio(path);
      assert.ok(r.error !== undefined, `${path}: ${JSON.stringify(r)}`);
    }
    await until("the refusal in the log", async () => /Refused an asset request of window main outside its scope/.test(app.logText()));
  });
});
