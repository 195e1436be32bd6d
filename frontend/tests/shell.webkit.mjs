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

// Reloads the main page and waits for the new document's main view (the old
// document answers until it is gone, so it carries a mark).
async function reloadToMainView(target) {
  await target.run(`window.__old_document = true; location.reload();`);
  await until("the reloaded main view", () =>
    target.run(`return !window.__old_document && document.querySelector("[data-onboarding]")?.dataset.onboarding === "done"`));
}

describe("main page shell", () => {
  before(async () => {
    app = await startApp({ binary: binaryFromArgs() });
  });
  after(async () => {
    await app?.stop();
  });

  it("leads a first start through onboarding to the main view, the shortcuts set up on the way", async () => {
    await until("the onboarding decision", async () => (await onboardingState()) === "tutorial");
    assert.equal(await app.run(`return localStorage.getItem("vellacor_tutorial_v1")`), null);
    // X11 has no permission to wait for: the shortcuts are set up once the
    // onboarding decision is made, already on the first tutorial screen.
    await until("the shortcuts", async () => /Shortcuts initialized successfully/.test(app.logText()));
    assert.match(app.logText(), /Input simulator initialized successfully/);

    // The stored default shortcut is "fn"; the test display's keymap has no Fn
    // key, so the tutorial offers an ordinary combination.
    assert.equal(await app.run(`return document.querySelector("[data-testid=tutorial-shortcut]").textContent`), "fn");
    const keymap = await app.evalAsync(`return await window.__VELLACOR_PAGE_TEST__.commands.keymapHasFnKey();`);
    assert.deepEqual(keymap, { status: "ok", data: false });
    await until("the Fn-free proposal", () => exists("[data-testid=fn-free-shortcut]"));
    // The proposal in this desktop's key names, in its text and on its button alike.
    assert.deepEqual(
      await app.run(`const box = document.querySelector("[data-testid=fn-free-shortcut]");
        return { text: box.querySelector("p").textContent, button: box.querySelector("[data-testid=use-proposed-shortcut]").textContent };`),
      {
        text: "This keyboard has no Fn key. Dictation will use Ctrl + Shift + Space unless you record your own.",
        button: "Use Ctrl + Shift + Space",
      },
    );
    assert.equal((await settings()).bindings.transcribe.default_binding, "fn", "the stored default stays");
    // Moving on without choosing takes the proposal.
    assert.ok(await click("[data-testid=tutorial-next]"));
    await until("the new combination", async () => (await settings()).bindings.transcribe.current_binding === "ctrl+shift+space");
    await until("the tutorial overlay", async () => (await onboardingState()) === "tutorial-overlay");
    assert.ok(await exists("[data-testid=tutorial-card]"));

    // Each slide highlights its control when the page has it, framed 5 px around it.
    const highlight = (target) => app.run(`
      const t = document.querySelector('[data-tutorial-target="' + arguments[0] + '"]');
      const h = document.querySelector("[data-testid=tutorial-highlight]");
      if (!t || !h) return { target: !!t, highlight: !!h };
      const a = t.getBoundingClientRect(), b = h.getBoundingClientRect();
      return { target: true, highlight: true, grown: [a.left - b.left, a.top - b.top, b.width - a.width, b.height - a.height] };`, target);
    const first = await highlight("mic-toggle");
    assert.equal(first.highlight, first.target, "a highlight exactly when the slide's control is on the page");
    if (first.grown) assert.deepEqual(first.grown, [5, 5, 10, 10]);

    // Through both slides to the end; the tutorial is then marked as seen.
    assert.ok(await click("[data-testid=tutorial-overlay-next]"));
    await until("the second slide", () => app.run(`return document.querySelector("[data-testid=tutorial-card]")?.dataset.slide === "1"`));
    await until("the file button's highlight", async () => (await highlight("file-transcription")).highlight);
    assert.deepEqual((await highlight("file-transcription")).grown, [5, 5, 10, 10]);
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
    // The footer shows the version the application states, nothing made up.
    const version = await app.evalAsync(`return await window.__VELLACOR__.invoke("plugin:app|version", {});`);
    assert.match(version, /^\d+\.\d+\.\d+/);
    await until("the footer's version", async () =>
      (await app.run(`return document.querySelector("[data-testid=app-version]")?.textContent ?? null`)) === `v${version}`);
    const sections = () => app.run(`return [...document.querySelectorAll("nav [data-section]")].map((e) => e.dataset.section)`);
    // No account service in this build: nothing to sign in to, no Account section.
    assert.deepEqual(await sections(), ["general", "models", "history", "about"]);
    // The stored chat default carries the Mac's "option"; this keyboard prints "Alt".
    assert.equal((await settings()).bindings.toggle_chat.current_binding, "ctrl+option+space");
    await until("the chat shortcut's label", async () =>
      (await app.run(`return document.querySelector("[data-testid=shortcut-box-toggle_chat]")?.textContent ?? null`)) === "Ctrl + Alt + Space");

    const store = `window.__VELLACOR_PAGE_TEST__.settingsStore`;
    await app.evalAsync(`await ${store}.getState().updateSetting("post_process_enabled", true);`);
    await until("the Post Process entry", async () => (await sections()).join() === "general,models,postprocessing,history,about");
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

    await app.run(`localStorage.setItem("vellacor-theme", "dark")`);
    await reloadToMainView(app);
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
    // Without an Fn key, a combination of the user's own can replace "fn".
    await until("the tutorial", () => dark.run(`return document.querySelector("[data-onboarding]")?.dataset.onboarding === "tutorial"`));
    await until("the Fn-free proposal", () => dark.run(`return !!document.querySelector("[data-testid=record-own-shortcut]")`));
    await dark.run(`document.querySelector("[data-testid=record-own-shortcut]").click()`);
    await sleep(100);
    // Modifiers alone are not a shortcut; the first full combination is taken.
    await dark.run(`for (const init of [{ key: "Control", code: "ControlLeft", ctrlKey: true },
                                        { key: "j", code: "KeyJ", ctrlKey: true, altKey: true }])
                      window.dispatchEvent(new KeyboardEvent("keydown", init));`);
    await until("the recorded combination", () => dark.evalAsync(`
      const r = await window.__VELLACOR_PAGE_TEST__.commands.getAppSettings();
      return r.data.bindings.transcribe.current_binding === "ctrl+alt+j";`));
    // The key-cap shows the combination as the settings' shortcut fields do, not as it is stored.
    await until("the key-cap", async () =>
      (await dark.run(`return document.querySelector("[data-testid=tutorial-shortcut]").textContent`)) === "Ctrl + Alt + J");

    // A seen tutorial and no permission to ask for: straight to the main view.
    await dark.run(`localStorage.setItem("vellacor_tutorial_v1", "1")`);
    await reloadToMainView(dark);
    await until("the shortcuts", async () => /Shortcuts initialized successfully/.test(readFileSync(dark.paths.logFile, "utf8")));
  });
});
