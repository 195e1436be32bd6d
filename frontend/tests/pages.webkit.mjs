// Page tests in the application's own engine: WebKitWebDriver starts the real
// executable (test automation switched on), and the tests run in its windows
// against the real back end, bridge, page scheme and content-security policy.
//
// Usage: node pages.webkit.mjs <vellacor executable>   (needs DISPLAY)
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { binaryFromArgs, startApp, until, PAGES } from "./harness.mjs";

let app;
let home;
let run;
let runAsync;
let inWindow;
let logText;

before(async () => {
  app = await startApp({ binary: binaryFromArgs() });
  ({ home, run, runAsync, inWindow, logText } = app);
});

after(async () => {
  await app?.stop();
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
