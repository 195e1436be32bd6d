// Page tests in the application's own engine: WebKitWebDriver starts the real
// executable (test automation switched on), and the tests run in its windows
// against the real back end, bridge, page scheme and content-security policy.
//
// Usage: node pages.webkit.mjs <vellacor executable>   (needs DISPLAY)
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, readdirSync, rmSync, existsSync, chmodSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

const app = process.argv[2];
if (!app || !existsSync(app)) throw new Error(`usage: pages.webkit.mjs <vellacor executable> (got ${app})`);
const DRIVER = "/usr/bin/WebKitWebDriver";
const PAGES = {
  main: "vellacor://localhost/",
  recording_overlay: "vellacor://localhost/src/overlay/index.html",
  chat_overlay: "vellacor://localhost/src/chat/index.html",
};

const home = mkdtempSync(join(tmpdir(), "vellacor-pages-"));
const logFile = join(home, "state", "com.vellacor.app", "logs", "vellacor.log");
let driver;
let base;
let session;
const handles = {};

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.once("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function wd(method, path, body) {
  const res = await fetch(base + path, {
    method,
    headers: body ? { "content-type": "application/json" } : {},
    body: body ? JSON.stringify(body) : undefined,
  });
  const json = await res.json();
  if (!res.ok) throw new Error(`WebDriver ${method} ${path}: ${json.value?.error}: ${json.value?.message}`);
  return json.value;
}

const s = (path) => `/session/${session}${path}`;
const run = (script, ...args) => wd("POST", s("/execute/sync"), { script, args });
// The script ends by calling its last argument with the result.
const runAsync = (script, ...args) => wd("POST", s("/execute/async"), { script, args });

async function inWindow(label) {
  await wd("POST", s("/window"), { handle: handles[label] });
}

async function until(what, fn, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn().catch(() => undefined);
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

const logText = () => (existsSync(logFile) ? readFileSync(logFile, "utf8") : "");

// The processes started for this run (the driver's child), found by their
// private home and ended by id.
function ownProcesses() {
  const out = [];
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      const env = readFileSync(`/proc/${pid}/environ`, "utf8");
      if (env.split("\0").includes(`HOME=${home}`)) out.push(Number(pid));
    } catch {}
  }
  return out.filter((pid) => pid !== process.pid && pid !== driver?.pid);
}

before(async () => {
  assert.ok(existsSync(DRIVER), `${DRIVER} is missing (Debian package webkit2gtk-driver; scripts/setup installs it)`);
  for (const d of ["run", "state", "data", "config"]) mkdirSync(join(home, d), { recursive: true });
  chmodSync(join(home, "run"), 0o700);
  const port = await freePort();
  base = `http://127.0.0.1:${port}`;
  const env = {
    ...process.env,
    HOME: home,
    XDG_RUNTIME_DIR: join(home, "run"),
    XDG_STATE_HOME: join(home, "state"),
    XDG_DATA_HOME: join(home, "data"),
    XDG_CONFIG_HOME: join(home, "config"),
    VELLACOR_TEST_AUTOMATION: "1",
  };
  driver = spawn(DRIVER, [`--port=${port}`, "--host=127.0.0.1"], { env, stdio: ["ignore", "inherit", "inherit"] });
  await until("the WebDriver service", async () => (await wd("GET", "/status")).ready);
  const created = await wd("POST", "/session", {
    capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: app, args: [] } } },
  });
  session = created.sessionId;
  // The three windows exist once the application's setup has run.
  await until("the three windows", async () => {
    const list = await wd("GET", s("/window/handles"));
    for (const h of list) {
      await wd("POST", s("/window"), { handle: h });
      const url = await wd("GET", s("/url"));
      for (const [label, page] of Object.entries(PAGES)) if (url === page) handles[label] = h;
    }
    return Object.keys(handles).length === 3;
  });
  for (const label of Object.keys(PAGES)) {
    await inWindow(label);
    await until(`the ${label} page`, () => run("return document.documentElement.dataset.ready || null"));
  }
  await inWindow("main");
});

after(async () => {
  if (session) await wd("DELETE", s("")).catch(() => {});
  await sleep(300);
  for (const pid of ownProcesses()) {
    try {
      process.kill(pid, "SIGKILL");
    } catch {}
  }
  if (driver && driver.exitCode === null) {
    driver.kill("SIGTERM");
    await new Promise((r) => driver.once("exit", r));
  }
  rmSync(home, { recursive: true, force: true });
});

describe("pages in the application's windows", () => {
  it("load under their policy: no violation reported, styles and the panels' nonce'd inline style applied", async () => {
    assert.doesNotMatch(logText(), /Content-Security-Policy of window/);
    for (const label of Object.keys(PAGES)) {
      await inWindow(label);
      const look = await run(`
        const b = getComputedStyle(document.body);
        return { margin: b.marginTop, theme: document.documentElement.dataset.theme || null,
                 bridge: typeof window.__VELLACOR__, label: window.__VELLACOR_PAGE_TEST__.currentLabel() };`);
      assert.equal(look.margin, "0px", `${label}: its style sheet or inline style did not apply`);
      assert.equal(look.bridge, "object");
      assert.equal(look.label, label);
      if (label === "main") assert.ok(["light", "dark"].includes(look.theme), `theme ${look.theme}`);
    }
    // The check can fail: an inline script without a nonce is blocked and reported.
    await inWindow("main");
    await run(`const el = document.createElement("script"); el.textContent = "window.__ran = 1"; document.body.append(el);`);
    await until("the reported violation", async () => /Content-Security-Policy of window main blocked inline \(script-src/.test(logText()));
    assert.equal(await run("return window.__ran === undefined"), true);
  });

  it("apply the stored theme to data-theme", async () => {
    await inWindow("main");
    const theme = await run(`
      localStorage.setItem("vellacor-theme", "dracula");
      window.dispatchEvent(new CustomEvent("vellacor:theme-change", { detail: "dracula" }));
      return new Promise((r) => setTimeout(() => r([document.documentElement.dataset.theme, document.documentElement.style.colorScheme]), 50));`);
    assert.deepEqual(theme, ["dracula", "dark"]);
    await run(`localStorage.removeItem("vellacor-theme"); window.dispatchEvent(new CustomEvent("vellacor:theme-change", { detail: "system" }));`);
  });

  it("answer a fallible command with ok or with the back end's error text", async () => {
    const r = await runAsync(`
      const done = arguments[arguments.length - 1];
      const t = window.__VELLACOR_PAGE_TEST__;
      Promise.all([
        t.commands.openMicrophonePrivacySettings(),
        t.commands.changePttSetting("true"),
        t.commands.getAppDirPath(),
        t.commands.getKeyboardImplementation(),
      ]).then(done, (e) => done({ thrown: String(e) }));`);
    assert.deepEqual(r[0], { status: "error", error: "Opening microphone privacy settings is only supported on Windows" });
    assert.equal(r[1].status, "error");
    assert.match(r[1].error, /enabled/);
    assert.match(r[1].error, /change_ptt_setting/);
    assert.equal(r[2].status, "ok");
    assert.match(r[2].data, new RegExp(`^${home}/`));
    assert.equal(typeof r[3], "string", "a plain command resolves with the bare result");
  });

  it("throw a page-side failure instead of turning it into an error result", async () => {
    const r = await runAsync(`
      const done = arguments[arguments.length - 1];
      window.__VELLACOR_PAGE_TEST__.commands.updateCustomWords([10n]).then(
        (v) => done({ resolved: v }), (e) => done({ name: e && e.name, isError: e instanceof Error }));`);
    assert.deepEqual(r, { name: "TypeError", isError: true });
  });

  it("deliver events to listen by target, from the pages and from the back end", async () => {
    await inWindow("main");
    const r = await runAsync(`
      const done = arguments[arguments.length - 1];
      const t = window.__VELLACOR_PAGE_TEST__;
      const got = { any: [], main: [], chat: [], settings: [] };
      const wait = (ms) => new Promise((res) => setTimeout(res, ms));
      (async () => {
        const off = await Promise.all([
          t.listen("vellacor-test", (e) => got.any.push(e.payload)),
          t.listen("vellacor-test", (e) => got.main.push(e.payload), { target: "main" }),
          t.listen("vellacor-test", (e) => got.chat.push(e.payload), { target: "chat_overlay" }),
          t.listen("settings-changed", (e) => got.settings.push(e.event)),
        ]);
        await t.emitTo("main", "vellacor-test", "to-main");
        await t.emitTo("chat_overlay", "vellacor-test", "to-chat");
        await t.emit("vellacor-test", "to-all");
        const r = await t.commands.changeStartHiddenSetting(false);
        for (let i = 0; i < 50 && (got.any.length < 2 || got.chat.length < 2 || got.settings.length < 1); ++i) await wait(20);
        off[0]();
        await t.emit("vellacor-test", "after-unlisten");
        await wait(100);
        off.slice(1).forEach((f) => f());
        done({ got, change: r.status, os: t.osType() });
      })().catch((e) => done({ thrown: String(e) }));`);
    assert.equal(r.thrown, undefined, r.thrown);
    assert.deepEqual(r.got.any, ["to-main", "to-all"]);
    assert.deepEqual(r.got.main, ["to-main", "to-all", "after-unlisten"]);
    assert.deepEqual(r.got.chat, ["to-chat", "to-all", "after-unlisten"]);
    assert.equal(r.change, "ok");
    assert.deepEqual(r.got.settings, ["settings-changed"]);
    assert.equal(r.os, "linux");
  });

  it("refuse a call from a subframe that lacks the window's bridge token", async () => {
    await inWindow("main");
    const r = await runAsync(`
      const done = arguments[arguments.length - 1];
      const before = window.__VELLACOR_PAGE_TEST__;
      // What a foreign frame can do: reach the message handler, not the token.
      window.webkit.messageHandlers.vellacor.postMessage(JSON.stringify({ key: "x", id: 1, cmd: "change_start_hidden_setting", args: { enabled: true } }));
      setTimeout(() => before.commands.getAppSettings().then((s) => done(s.status === "ok" ? s.data.start_hidden : s.error)), 300);`);
    assert.equal(r, false, "the forged call changed a setting");
    assert.match(logText(), /Refused a page message without the bridge token of window main/);
  });
});
