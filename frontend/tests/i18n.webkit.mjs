// Interface languages in the application's own engine: the stored
// `app_language` chooses each page's language, Arabic turns the main page right
// to left, a change made in the main window reaches the already open recording
// overlay and chat panel while they are hidden, so that they appear in it, a
// value with markup inside a translated text is shown as text, and a text that
// names a side names the one the laid-out page shows.
//
// Usage: node i18n.webkit.mjs <vellacor executable>   (needs DISPLAY)
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { createServer } from "node:http";
import { binaryFromArgs, freePort, sleep, startApp, until } from "./harness.mjs";

// The question service the chat panel's back end asks: every question fails
// with a body that carries markup, which the panel's error text interpolates.
const MARKUP = "<b>bold</b> & <i>x</i>";
const service = createServer((req, res) => {
  req.resume();
  req.on("end", () => {
    res.writeHead(500, { "content-type": "text/plain" });
    res.end(MARKUP);
  });
});

let app;
let port;

// The words that name a horizontal side, per language whose texts are
// checked: every right-to-left language (a new one fails until its words are
// here) and English, the reference.
const SIDE_WORDS = {
  en: { left: ["left"], right: ["right"] },
  ar: { left: ["يسار"], right: ["يمين"] },
};
// The texts that say where something is on the main view, and what.
const PLACED = {
  "onboarding.tutorial.slides.meetings.description": "mic-toggle",
  "onboarding.tutorial.slides.files.description": "file-transcription",
};
const LOCALES = new URL("../src/i18n/locales/", import.meta.url);
const translation = (code) => JSON.parse(readFileSync(new URL(`${code}/translation.json`, LOCALES), "utf8"));
const flatten = (node, prefix = "") =>
  Object.entries(node).flatMap(([k, v]) => (typeof v === "string" ? [[prefix + k, v]] : flatten(v, `${prefix}${k}.`)));

before(async () => {
  port = await freePort();
  await new Promise((r) => service.listen(port, "127.0.0.1", r));
  app = await startApp({
    binary: binaryFromArgs(),
    files: { "data/com.vellacor.app/settings_store.json": JSON.stringify({ settings: { bindings: {}, push_to_talk: false, audio_feedback: false, app_language: "de", post_process_enabled: true, debug_mode: true, experimental_enabled: true } }) },
    env: { VELLACOR_REMOTE_SERVICE_HOST: `127.0.0.1:${port}` },
  });
});

after(async () => {
  await app?.stop();
  await new Promise((r) => service.close(r));
});

const root = () =>
  app.run(`const r = document.documentElement;
    return { lang: r.lang, dir: r.dir, flow: getComputedStyle(document.body).direction,
             language: window.__VELLACOR_PAGE_TEST__.language() };`);

async function storeLanguage(tag) {
  await app.inWindow("main");
  const r = await app.evalAsync(`return await window.__VELLACOR_PAGE_TEST__.commands.changeAppLanguageSetting(${JSON.stringify(tag)});`);
  assert.equal(r.status, "ok", `storing ${JSON.stringify(tag)}: ${r.error}`);
}

// Reloads the main page, which syncs its language from the settings when its
// shared module loads, and waits until that sync has finished.
async function reloadMain() {
  await app.inWindow("main");
  await app.run(`delete document.documentElement.dataset.ready; location.reload();`);
  await until("the reloaded main page", async () => (await app.run(`return document.documentElement.dataset.ready === "main" && Boolean(window.__VELLACOR_PAGE_TEST__)`)));
  // The load's own sync may still be running: a second one settles it.
  await app.evalAsync(`await window.__VELLACOR_PAGE_TEST__.syncLanguage();`);
  return root();
}

async function toOverlay(event, payload) {
  await app.inWindow("main");
  await app.evalAsync(`await window.__VELLACOR_PAGE_TEST__.emitTo("recording_overlay", ${JSON.stringify(event)}, ${JSON.stringify(payload)});`);
  await app.inWindow("recording_overlay");
}

const overlayTexts = () =>
  app.run(`const pill = document.querySelector(".recording-overlay");
    return { dir: pill.getAttribute("dir"), text: pill.querySelector(".overlay-middle").textContent,
             cancel: pill.querySelector(".cancel-button")?.getAttribute("aria-label") ?? null };`);

describe("interface languages in the application's windows", () => {
  it("start every page in the stored language", async () => {
    for (const label of ["main", "recording_overlay", "chat_overlay"]) {
      await app.inWindow(label);
      await until(`${label} in German`, async () => (await root()).lang === "de");
      assert.deepEqual(await root(), { lang: "de", dir: "ltr", flow: "ltr", language: "de" }, label);
    }
    await app.inWindow("chat_overlay");
    assert.equal(await app.run(`return document.querySelector(".chat-header-title").textContent.trim()`), "Sprachchat");
  });

  it("matches the stored tag to an interface language when a page loads", async () => {
    for (const [tag, lang] of [
      ["en-US", "en"],
      ["zh-TW", "zh-TW"],
      ["ZH-tw", "zh-TW"],
      ["zh-CN", "zh"],
      ["pt-BR", "pt"],
      ["sv", "en"],
      ["xx-unknown", "en"],
    ]) {
      await storeLanguage(tag);
      const r = await reloadMain();
      assert.equal(r.lang, lang, `stored ${tag}`);
      assert.equal(r.language, lang, `stored ${tag}`);
    }
  });

  it("keeps the current language for a tag that matches nothing", async () => {
    await app.inWindow("main");
    await storeLanguage("ja-JP");
    await app.evalAsync(`await window.__VELLACOR_PAGE_TEST__.syncLanguage();`);
    assert.equal((await root()).lang, "ja");
    for (const tag of ["sv", "xx-unknown"]) {
      await storeLanguage(tag);
      await app.evalAsync(`await window.__VELLACOR_PAGE_TEST__.syncLanguage();`);
      assert.equal((await root()).lang, "ja", `stored ${tag}`);
    }
  });

  it("follows the system locale when no language is stored", async () => {
    await app.inWindow("main");
    const answer = await app.evalAsync(`
      try { return { tag: await window.__VELLACOR__.invoke("plugin:os|locale", {}) }; }
      catch (e) { return { failed: String(e) }; }`);
    assert.equal(answer.failed, undefined, "the system locale is served to the page");
    await storeLanguage("ko");
    await app.evalAsync(`await window.__VELLACOR_PAGE_TEST__.syncLanguage();`);
    await storeLanguage("");
    const r = await reloadMain();
    const primary = String(answer.tag ?? "").split("-")[0].toLowerCase();
    const offered = ["en", "zh", "es", "fr", "de", "ja", "ko", "vi", "pl", "it", "ru", "uk", "pt", "cs", "tr", "ar"];
    assert.equal(r.lang, offered.includes(primary) ? primary : "en", `system locale ${answer.tag}`);
  });

  it("lays the main page out right to left for Arabic only", async () => {
    await storeLanguage("ar");
    assert.deepEqual(await reloadMain(), { lang: "ar", dir: "rtl", flow: "rtl", language: "ar" });
    await storeLanguage("de");
    await app.evalAsync(`await window.__VELLACOR_PAGE_TEST__.syncLanguage();`);
    assert.deepEqual(await root(), { lang: "de", dir: "ltr", flow: "ltr", language: "de" });
  });

  it("turns the arrows that point along the reading direction around right to left", async () => {
    // Each icon's mirroring: -1 when it is turned around, 1 when not.
    const mirrored = (css) => app.run(`const svg = document.querySelector(arguments[0]);
      if (!svg) return null;
      const style = getComputedStyle(svg);
      const x = style.scale && style.scale !== "none" ? parseFloat(style.scale) / (style.scale.trim().split(" ")[0].endsWith("%") ? 100 : 1) : 1;
      const t = style.transform;
      return Math.sign(x * (t === "none" ? 1 : new DOMMatrixReadOnly(t).a));`, css);
    const onboarding = () => app.run(`return document.querySelector("[data-onboarding]")?.dataset.onboarding ?? null`);
    for (const [code, turned] of [["ar", -1], ["de", 1]]) {
      await storeLanguage(code);
      await reloadMain();
      await app.run(`window.dispatchEvent(new CustomEvent("vellacor:show-tutorial"))`);
      await until("the tutorial", async () => (await onboarding()) === "tutorial");
      assert.equal(await mirrored("[data-testid=tutorial-next] svg"), turned, `${code}: the first screen's Next`);
      await app.click("[data-testid=tutorial-next]");
      await until("the tutorial overlay", async () => (await onboarding()) === "tutorial-overlay");
      const card = "[data-testid=tutorial-card]";
      assert.equal(await mirrored(`${card} [data-testid=tutorial-overlay-next] svg`), turned, `${code}: Next`);
      assert.equal(await mirrored(`${card} [data-testid=tutorial-overlay-back] svg`), turned, `${code}: Back`);
      await app.click("[data-testid=tutorial-overlay-skip]");
      await until("the main view", async () => (await onboarding()) === "done");
      await app.click("[data-testid=open-file-transcription]");
      await until("the file page", () => app.run(`return !!document.querySelector("[data-testid=file-back]")`));
      assert.equal(await mirrored("[data-testid=file-back] svg"), turned, `${code}: the file page's back arrow`);
      await app.click("[data-testid=file-back]");
    }
  });

  it("brings a language chosen in the main window to the hidden overlay and chat panel before they appear", async () => {
    await storeLanguage("de");
    await toOverlay("show-overlay", "transcribing");
    await until("the overlay in German", async () => (await overlayTexts()).text === "Wird transkribiert...");
    await toOverlay("hide-overlay", null);

    // What the main page's language selector does: switch its own page, then store the choice.
    await app.inWindow("main");
    await app.evalAsync(`await window.__VELLACOR_PAGE_TEST__.commands.changeAppLanguageSetting("fr");`);
    await app.evalAsync(`await window.__VELLACOR_PAGE_TEST__.syncLanguage();`);
    assert.equal((await root()).lang, "fr");

    // Hidden, the overlay has switched already: it appears in French.
    await app.inWindow("recording_overlay");
    await until("the hidden overlay in French", async () => (await root()).lang === "fr");
    assert.deepEqual(await overlayTexts(), { dir: "ltr", text: "Transcription...", cancel: "Annuler" });
    await toOverlay("show-overlay", "transcribing");
    assert.deepEqual(await overlayTexts(), { dir: "ltr", text: "Transcription...", cancel: "Annuler" });
    await toOverlay("hide-overlay", null);

    // Arabic reaches the hidden overlay the same way and turns its pill around.
    await storeLanguage("ar");
    await app.inWindow("recording_overlay");
    await until("the hidden overlay in Arabic", async () => (await overlayTexts()).dir === "rtl");
    assert.deepEqual(await root(), { lang: "ar", dir: "rtl", flow: "rtl", language: "ar" });
    await toOverlay("show-overlay", "processing");
    assert.equal((await overlayTexts()).dir, "rtl");
    await toOverlay("hide-overlay", null);

    await app.inWindow("chat_overlay");
    await until("the hidden chat panel in Arabic", async () => (await root()).lang === "ar");
    const toggleChat = async (state) => {
      await app.inWindow("main");
      await app.evalAsync("await window.__VELLACOR_PAGE_TEST__.commands.toggleChatOverlay();");
      await app.inWindow("chat_overlay");
      await until(`the ${state} panel`, () => app.run(`return document.visibilityState === "${state}"`));
    };
    await toggleChat("visible");
    assert.deepEqual(await root(), { lang: "ar", dir: "rtl", flow: "rtl", language: "ar" });
    await toggleChat("hidden");
    await storeLanguage("de");
    await app.inWindow("chat_overlay");
    await until("the hidden chat panel in German", async () => (await root()).lang === "de");
    await toggleChat("visible");
    assert.equal((await root()).lang, "de");
    await toggleChat("hidden");
  });

  it("shows markup inside an interpolated value as text", async () => {
    await app.inWindow("chat_overlay");
    await app.run(
      `const el = document.querySelector("[data-testid=chat-input]");
       Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(el, "Is markup shown?");
       el.dispatchEvent(new Event("input", { bubbles: true }));`,
    );
    await app.run(
      `document.querySelector("[data-testid=chat-input]").dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));`,
    );
    await until("the error text", async () => app.run(`return document.querySelector("[data-testid=chat-error]")?.textContent || false`), 60000);
    const r = await app.run(`
      const box = document.querySelector("[data-testid=chat-error]");
      return { text: box.textContent, elements: box.querySelectorAll("b, i").length, html: box.innerHTML };`);
    assert.ok(r.text.startsWith("Antwort konnte nicht abgerufen werden: Error: Server error 500"), r.text);
    assert.ok(r.text.endsWith(`: ${MARKUP}`), r.text);
    assert.equal(r.elements, 0, `markup was interpreted: ${r.html}`);
    assert.match(r.html, /&lt;b&gt;bold&lt;\/b&gt; &amp; &lt;i&gt;x&lt;\/i&gt;/);
    await app.run(`document.querySelector("[data-testid=chat-clear]")?.click()`);
  });

  it("names the side each right-to-left page shows its buttons on", async () => {
    await app.run(`localStorage.setItem("vellacor_tutorial_v1", "1")`);
    const checked = [];
    for (const code of readdirSync(LOCALES).sort()) {
      await storeLanguage(code);
      const { dir } = await reloadMain();
      if (dir !== "rtl" && code !== "en") continue;
      const words = SIDE_WORDS[code];
      assert.ok(words, `no side words for the right-to-left language ${code}`);
      const texts = Object.fromEntries(flatten(translation(code)));
      const sides = (text) => ["left", "right"].filter((side) => words[side].some((w) => text.toLowerCase().includes(w)));
      for (const [key, text] of Object.entries(texts))
        if (sides(text).length > 0) assert.ok(key in PLACED, `${code} ${key} names a side that no check places: ${text}`);

      // The tutorial's slides over the laid-out main view: each names the side its button is on.
      await until("the main view", () => app.run(`return document.querySelector("[data-onboarding]")?.dataset.onboarding === "done"`));
      await app.run(`window.dispatchEvent(new CustomEvent("vellacor:show-tutorial"))`);
      await until("the tutorial", () => app.run(`return document.querySelector("[data-onboarding]")?.dataset.onboarding === "tutorial"`));
      await app.run(`document.querySelector("[data-testid=tutorial-next]").click()`);
      for (const [key, target] of Object.entries(PLACED)) {
        const shown = await until(`the slide of ${key}`, () =>
          app.run(`const p = document.querySelector("[data-testid=tutorial-card] p");
                   const el = document.querySelector('[data-tutorial-target="' + arguments[1] + '"]');
                   if (!p || p.textContent !== arguments[0] || !el) return null;
                   const r = el.getBoundingClientRect();
                   return { centre: r.left + r.width / 2, width: innerWidth };`, texts[key], target));
        const side = shown.centre < shown.width / 2 ? "left" : "right";
        assert.deepEqual(sides(texts[key]), [side], `${code} ${key}: the page shows ${target} on the ${side}: ${texts[key]}`);
        checked.push(`${code} ${key}`);
        await app.run(`document.querySelector("[data-testid=tutorial-overlay-next]").click()`);
      }
    }
    assert.deepEqual(checked.filter((c) => c.startsWith("ar ")).length, 2, `checked: ${checked.join(", ")}`);
  });

  it("applies a language chosen in the settings at once, to the document and to every view of the main window", async () => {
    await storeLanguage("en");
    await app.run(`localStorage.setItem("vellacor_tutorial_v1", "1")`);
    await reloadMain();
    await until("the main view", () => app.run(`return document.querySelector("[data-onboarding]")?.dataset.onboarding === "done"`));
    await app.click("[data-testid=open-settings]");
    await app.click('[data-section="about"]');
    for (const [label, lang, dir] of [
      ["Deutsch (German)", "de", "ltr"],
      ["日本語 (Japanese)", "ja", "ltr"],
      ["العربية (Arabic)", "ar", "rtl"],
    ]) {
      await app.choose("app-language", label);
      await until(`${lang} on the document`, async () => {
        const r = await root();
        return r.lang === lang && r.dir === dir && r.flow === dir;
      }, 5000).catch(async () => assert.fail(`after choosing ${label}: ${JSON.stringify(await root())}`));
    }
    // Arabic mirrors the main view and the file page without a restart.
    await app.click("[data-testid=settings-close]");
    const x = (css) => app.run(`const r = document.querySelector(arguments[0]).getBoundingClientRect(); return r.left + r.width / 2;`, css);
    await until("the main view", () => app.run(`return !!document.querySelector("[data-testid=meeting-mic]")`));
    assert.ok((await x("[data-testid=meeting-mic]")) < (await x("[data-testid=meeting-clear]")), "the meeting header is not mirrored");
    await app.click("[data-testid=open-file-transcription]");
    await until("the file page", () => app.run(`return !!document.querySelector("[data-testid=file-back]")`));
    const width = await app.run("return window.innerWidth");
    assert.ok((await x("[data-testid=file-back]")) > width / 2, "the file page is not mirrored");
    await app.click("[data-testid=file-back]");
    await app.click("[data-testid=open-settings]");
    await app.click('[data-section="about"]');
    await app.choose("app-language", "English (English)");
    await until("English on the document", async () => (await root()).lang === "en" && (await root()).dir === "ltr");
    await app.click("[data-testid=settings-close]");
  });

  it("fits every label of the settings sections in its box in German", async () => {
    await storeLanguage("de");
    await reloadMain();
    await until("the main view", () => app.run(`return !!document.querySelector("[data-testid=open-settings]")`));
    await app.click("[data-testid=open-settings]");
    // The settings page's chunk loads on its first opening.
    await until("the settings page", () => app.run(`return !!document.querySelector("nav [data-section]")`));
    const sections = await app.run(`return [...document.querySelectorAll("nav [data-section]")].map((b) => b.dataset.section)`);
    assert.ok(sections.length >= 5, sections.join());
    const cut = [];
    for (const id of sections) {
      await app.click(`nav [data-section="${id}"]`);
      await until(`the ${id} section`, () => app.run(`return document.querySelector("[data-active-section]")?.dataset.activeSection === arguments[0]`, id));
      await sleep(500);
      // A box cuts its text when its content is wider than it; a field cuts its placeholder
      // when the placeholder is wider than its content box.
      const found = await app.run(`
        const out = [];
        const page = document.querySelector("[data-page=settings]");
        const canvas = document.createElement("canvas").getContext("2d");
        for (const el of page.querySelectorAll("*")) {
          const cs = getComputedStyle(el);
          if (cs.display === "none" || cs.visibility === "hidden" || el.getClientRects().length === 0) continue;
          if (el.matches("input[placeholder]:not([type=range])")) {
            canvas.font = cs.font;
            const room = el.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
            const need = canvas.measureText(el.placeholder).width;
            if (need > room + 1) out.push({ what: "placeholder", text: el.placeholder, need: Math.round(need), room });
            continue;
          }
          if (cs.display === "inline") continue;
          const own = [...el.childNodes].filter((n) => n.nodeType === 3).map((n) => n.textContent.trim()).join(" ").trim();
          if (!own) continue;
          if (el.scrollWidth > el.clientWidth + 1)
            out.push({ what: el.tagName.toLowerCase(), text: own, need: el.scrollWidth, room: el.clientWidth });
        }
        return out;`);
      for (const f of found) cut.push({ section: id, ...f });
    }
    assert.deepEqual(cut, [], `cut in German: ${JSON.stringify(cut, null, 1)}`);
    await app.click("[data-testid=settings-close]");
  });

  it("names the automatic speech language and the default device in German", async () => {
    await app.inWindow("main");
    if (!(await app.run(`return !!document.querySelector("nav [data-section]")`))) await app.click("[data-testid=open-settings]");
    await app.click('nav [data-section="general"]');
    await until("the language picker", () => app.run(`return !!document.querySelector("[data-testid=language-button]")`));
    assert.equal(await app.run(`return document.querySelector("[data-testid=language-button]").textContent.trim()`), "Automatisch erkennen");
    await app.click("[data-testid=language-button]");
    assert.equal(await app.run(`return document.querySelector('[data-testid=language-list] [data-value="auto"]').textContent.trim()`), "Automatisch erkennen");
    // The whole list is in view, not behind the footer.
    const r = await app.run(`const l = document.querySelector("[data-testid=language-list]").getBoundingClientRect();
      const f = document.querySelector("footer, [data-testid=footer]")?.getBoundingClientRect();
      return { bottom: l.bottom, footer: f ? f.top : window.innerHeight };`);
    assert.ok(r.bottom <= r.footer + 1, `the list ends at ${r.bottom}, the footer starts at ${r.footer}`);
    await app.click("[data-testid=language-button]");
    assert.equal(await app.run(`return document.querySelector("[data-testid=device-selected_microphone] button[aria-haspopup]").textContent.trim()`), "Standard");
    await app.click("[data-testid=settings-close]");
  });
});
