// The main page's frame in the application's own engine: first start through
// onboarding to the main view with the shortcuts set up (and a shortcut then
// records), the theme, the Settings page and a refused setting change.
//
// Usage: node shell.webkit.mjs <vellacor executable>   (needs DISPLAY)
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { binaryFromArgs, sleep, startApp, until } from "./harness.mjs";

let app;

const onboardingState = () => app.run(`return document.querySelector("[data-onboarding]")?.dataset.onboarding ?? null`);
const exists = (selector) => app.run(`return !!document.querySelector(arguments[0])`, selector);
const click = (selector) =>
  app.run(`const el = document.querySelector(arguments[0]); if (!el) return false; el.click(); return true;`, selector);
const settings = () =>
  app.evalAsync(`const r = await window.__VELLACOR_PAGE_TEST__.commands.getAppSettings();
                 if (r.status !== "ok") throw new Error(r.error); return r.data;`);
const xdotool = (...args) => execFileSync("xdotool", args, { env: process.env });

describe("main page shell", () => {
  before(async () => {
    app = await startApp({ binary: binaryFromArgs() });
  });
  after(async () => {
    await app?.stop();
  });

  it("leads a first start through onboarding to the main view with the shortcuts set up", async () => {
    await until("the onboarding decision", async () => (await onboardingState()) === "tutorial");
    assert.equal(await app.run(`return localStorage.getItem("vellacor_tutorial_v1")`), null);
    // Nothing is registered before onboarding allows it.
    assert.doesNotMatch(app.logText(), /Shortcuts initialized successfully/);

    // The stored default shortcut is "fn"; the test display's keymap has no Fn
    // key, so the tutorial offers an ordinary combination.
    assert.equal(await app.run(`return document.querySelector("[data-testid=tutorial-shortcut]").textContent`), "fn");
    const keymap = await app.evalAsync(`return await window.__VELLACOR_PAGE_TEST__.commands.keymapHasFnKey();`);
    assert.deepEqual(keymap, { status: "ok", data: false });
    await until("the Fn-free proposal", () => exists("[data-testid=fn-free-shortcut]"));
    assert.equal((await settings()).bindings.transcribe.default_binding, "fn", "the stored default stays");
    assert.ok(await click("[data-testid=use-proposed-shortcut]"));
    await until("the new combination", async () => (await settings()).bindings.transcribe.current_binding === "ctrl+shift+space");
    await until("the key-cap", async () =>
      (await app.run(`return document.querySelector("[data-testid=tutorial-shortcut]").textContent`)) === "ctrl+shift+space");
    assert.equal(await exists("[data-testid=fn-free-shortcut]"), false, "the proposal goes once the shortcut fires");

    // Next: the main view with the tutorial card; the shortcuts are set up now.
    assert.ok(await click("[data-testid=tutorial-next]"));
    await until("the tutorial overlay", async () => (await onboardingState()) === "tutorial-overlay");
    assert.ok(await exists("[data-testid=tutorial-card]"));
    await until("the shortcuts", async () => /Shortcuts initialized successfully/.test(app.logText()));
    assert.match(app.logText(), /Input simulator initialized successfully/);

    // Through both slides to the end; the tutorial is then marked as seen.
    assert.ok(await click("[data-testid=tutorial-overlay-next]"));
    await until("the second slide", () => app.run(`return document.querySelector("[data-testid=tutorial-card]")?.dataset.slide === "1"`));
    assert.ok(await click("[data-testid=tutorial-overlay-next]"));
    await until("the main view", async () => (await onboardingState()) === "done");
    assert.equal(await exists("[data-testid=tutorial-card]"), false);
    assert.equal(await app.run(`return localStorage.getItem("vellacor_tutorial_v1")`), "1");
    assert.ok(await exists("[data-page=main-view]"));
  });

  it("starts a dictation from the shortcut chosen during onboarding", async () => {
    const before = (app.logText().match(/TranscribeAction::start called for binding: transcribe/g) ?? []).length;
    xdotool("keydown", "ctrl+shift+space");
    await sleep(150);
    xdotool("keyup", "space", "shift", "ctrl");
    await until("a dictation start", async () =>
      (app.logText().match(/TranscribeAction::start called for binding: transcribe/g) ?? []).length > before, 15000);
    await until("the recording", async () => /Recording started in /.test(app.logText()), 15000);
    await app.evalAsync(`await window.__VELLACOR_PAGE_TEST__.commands.cancelOperation();`);
  });

  it("opens Settings: sections follow the settings, a refused change snaps back", async () => {
    assert.ok(await click("[data-testid=open-settings]"));
    await until("the Settings page", () => exists("[data-page=settings]"));
    const sections = () => app.run(`return [...document.querySelectorAll("nav [data-section]")].map((e) => e.dataset.section)`);
    assert.deepEqual(await sections(), ["general", "account", "models", "history", "about"]);

    const store = `window.__VELLACOR_PAGE_TEST__.settingsStore`;
    await app.evalAsync(`await ${store}.getState().updateSetting("post_process_enabled", true);`);
    await until("the Post Process entry", async () => (await sections()).join() === "general,account,models,postprocessing,history,about");
    assert.equal((await settings()).post_process_enabled, true);

    // Changes the back end refuses: the page's copy goes back to what is stored.
    for (const [name, refusedValue] of [["log_level", "loud"], ["push_to_talk", "yes"], ["history_limit", -3]]) {
      const stored = (await settings())[name];
      const r = await app.evalAsync(`
        const [name, value] = args;
        const s = ${store}.getState();
        const change = s.updateSetting(name, value);
        const during = ${store}.getState().settings[name];
        const locked = ${store}.getState().isUpdatingKey(name);
        await change;
        const now = ${store}.getState();
        return { during, locked, after: now.settings[name], unlocked: !now.isUpdatingKey(name) };`, name, refusedValue);
      assert.deepEqual(r, { during: refusedValue, locked: true, after: stored, unlocked: true }, name);
      assert.deepEqual((await settings())[name], stored, `${name} was stored`);
    }

    // Ctrl+Shift+D shows the Debug section.
    await app.run(`window.dispatchEvent(new KeyboardEvent("keydown", { key: "D", ctrlKey: true, shiftKey: true }))`);
    await until("the Debug entry", async () => (await sections()).includes("debug"));
    assert.equal((await settings()).debug_mode, true);

    // About: "View tutorial" closes Settings and opens the first tutorial screen.
    assert.ok(await click("nav [data-section=about]"));
    await until("the About section", () => exists("[data-testid=view-tutorial]"));
    assert.ok(await click("[data-testid=view-tutorial]"));
    await until("the tutorial again", async () => (await onboardingState()) === "tutorial");
    assert.equal(await exists("[data-page=settings]"), false);
    assert.ok(await click("[data-testid=tutorial-skip]"));
    await until("the main view again", async () => (await onboardingState()) === "done");
  });

  it("applies the theme: system follows the display's preference, a chosen one stays after a reload", async () => {
    const look = () => app.run(`return [document.documentElement.dataset.theme, document.documentElement.style.colorScheme,
      matchMedia("(prefers-color-scheme: dark)").matches]`);
    const [theme, scheme, prefersDark] = await look();
    assert.equal(theme, prefersDark ? "dark" : "light");
    assert.equal(scheme, prefersDark ? "dark" : "light");

    await app.run(`localStorage.setItem("vellacor-theme", "dark"); location.reload();`);
    await until("the reloaded page", async () => (await onboardingState()) === "done");
    assert.deepEqual((await look()).slice(0, 2), ["dark", "dark"]);
    const background = await app.run(`return getComputedStyle(document.documentElement).backgroundColor`);
    assert.notEqual(background, "rgb(255, 255, 255)", "the dark theme's background applies");
    await app.run(`localStorage.removeItem("vellacor-theme")`);
  });
});

describe("main page shell on a dark display", () => {
  let dark;
  before(async () => {
    dark = await startApp({
      binary: binaryFromArgs(),
      env: { GTK_THEME: "Adwaita:dark" },
      waitFor: ["main"],
    });
  });
  after(async () => {
    await dark?.stop();
  });

  it("resolves the system theme to dark before anything is chosen", async () => {
    const r = await dark.run(`return [localStorage.getItem("vellacor-theme"), matchMedia("(prefers-color-scheme: dark)").matches,
      document.documentElement.dataset.theme, document.documentElement.style.colorScheme]`);
    assert.deepEqual(r, [null, true, "dark", "dark"]);
    // A seen tutorial and no permission to ask for: straight to the main view.
    await dark.run(`localStorage.setItem("vellacor_tutorial_v1", "1"); location.reload();`);
    await until("the main view", () => dark.run(`return document.querySelector("[data-onboarding]")?.dataset.onboarding === "done"`));
    assert.match(readFileSync(dark.paths.logFile, "utf8"), /Shortcuts initialized successfully/);
  });
});
