// The chat panel and answers of any size in the application's own engine: the
// three windows share one web process, so an answer that would take the
// Markdown renderer minutes (megabytes of text, thousands of nested quotes) is
// shown as plain text, shortened, and the other windows stay responsive.
//
// Usage: node chat.webkit.mjs <vellacor executable>   (needs DISPLAY)
// With VELLACOR_SHOTS=<dir>, screenshots of the panel are written there.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { writeFileSync } from "node:fs";
import { binaryFromArgs, freePort, sleep, startApp, until } from "./harness.mjs";

const SHOWN = 100_000;
const HUGE = "> quoted **bold** _it_ [link](https://example.org)\n".repeat(Math.ceil((5 * 1024 * 1024) / 51));
// 9 KB: a header of 500 columns, its delimiter row and 3,700 rows of one
// pipe each, which the renderer would fill to 500 cells apiece.
const WIDE_TABLE = [`|${"h|".repeat(500)}`, `|${"-|".repeat(500)}`, ...Array(3700).fill("|")].join("\n");
const ANSWERS = {
  huge: HUGE,
  quotes: ">".repeat(100_000),
  ordinary: "> A quote\n\n**Bold** and a list:\n\n- one\n- two",
  table: WIDE_TABLE,
  small_table: "| a | b |\n|---|---|\n| 1 | 2 |",
  // Past the 8 MB the back end reads of a reply.
  too_large: "x".repeat(9 * 1024 * 1024),
};

// The question service the panel's back end asks: the question names the answer.
const service = createServer((req, res) => {
  let body = "";
  req.on("data", (c) => (body += c));
  req.on("end", () => {
    const question = JSON.parse(body).question;
    res.writeHead(200, { "content-type": "application/json" });
    res.end(JSON.stringify({ answer: ANSWERS[question] ?? "?" }));
  });
});

let app;

before(async () => {
  const port = await freePort();
  await new Promise((r) => service.listen(port, "127.0.0.1", r));
  app = await startApp({
    binary: binaryFromArgs(),
    files: { "data/com.vellacor.app/settings_store.json": JSON.stringify({ settings: { bindings: {}, push_to_talk: false, audio_feedback: false, app_language: "de" } }) },
    env: { VELLACOR_REMOTE_SERVICE_HOST: `127.0.0.1:${port}` },
  });
});

after(async () => {
  await app?.stop();
  await new Promise((r) => service.close(r));
});

async function shot(name, css = "[data-role=assistant]:last-child") {
  if (!process.env.VELLACOR_SHOTS) return;
  await app.run(`document.querySelectorAll(arguments[0])[0]?.scrollIntoView({ block: "end" });`, css);
  await sleep(500);
  const png = await app.wd("GET", `/session/${app.session()}/screenshot`);
  writeFileSync(`${process.env.VELLACOR_SHOTS}/${name}.png`, Buffer.from(png, "base64"));
}

async function ask(question) {
  await app.inWindow("chat_overlay");
  const before = await app.run(`return document.querySelectorAll("[data-role=assistant]").length`);
  await app.run(
    `const el = document.querySelector("[data-testid=chat-input]");
     Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(el, arguments[0]);
     el.dispatchEvent(new Event("input", { bubbles: true }));`,
    question,
  );
  await app.run(
    `document.querySelector("[data-testid=chat-input]").dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));`,
  );
  await until(`the answer to ${question}`, () => app.run(`return document.querySelectorAll("[data-role=assistant]").length > arguments[0]`, before), 90000);
  return app.run(`
    const bubbles = document.querySelectorAll("[data-role=assistant]");
    const last = bubbles[bubbles.length - 1];
    const plain = last.querySelector("[data-testid=chat-plain-answer]");
    return { plain: plain ? plain.textContent.length : null,
             note: last.querySelector("[data-testid=chat-answer-shortened]")?.textContent ?? null,
             quotes: last.querySelectorAll("blockquote").length, strong: last.querySelectorAll("strong").length,
             cells: last.querySelectorAll("td, th").length };`);
}

// The main window answers a script at once; it could not while the shared
// web process was rendering.
async function mainResponds() {
  await app.inWindow("main");
  assert.equal(await app.run(`return document.documentElement.dataset.ready`), "main");
}

describe("answers of any size in the chat panel", () => {
  it("shows a 5 MB answer as shortened text and keeps the main window responsive", async () => {
    await app.inWindow("main");
    await app.evalAsync("await window.__VELLACOR_PAGE_TEST__.commands.toggleChatOverlay();");
    await app.inWindow("chat_overlay");
    await until("the visible panel", () => app.run(`return document.visibilityState === "visible"`));

    const huge = await ask("huge");
    assert.equal(huge.plain, SHOWN);
    assert.equal(huge.quotes, 0);
    assert.equal(huge.strong, 0);
    assert.ok(huge.note?.includes(String(SHOWN)) && huge.note.startsWith("Die Antwort ist zu lang"), huge.note);
    await shot("chat-huge-de", "[data-testid=chat-answer-shortened]");
    await mainResponds();
  });

  it("shows deeply nested quotes as text and an ordinary answer with its formatting", async () => {
    const quotes = await ask("quotes");
    assert.deepEqual(quotes, { plain: SHOWN, note: null, quotes: 0, strong: 0, cells: 0 });
    await mainResponds();
    const ordinary = await ask("ordinary");
    assert.deepEqual(ordinary, { plain: null, note: null, quotes: 1, strong: 1, cells: 0 });
    await shot("chat-ordinary-de");
  });

  it("shows a table of 500 columns as text and an ordinary table as a table", async () => {
    const wide = await ask("table");
    assert.deepEqual(wide, { plain: WIDE_TABLE.length, note: null, quotes: 0, strong: 0, cells: 0 });
    await mainResponds();
    const small = await ask("small_table");
    assert.deepEqual(small, { plain: null, note: null, quotes: 0, strong: 0, cells: 4 });
  });

  it("says so when an answer is larger than the panel reads", async () => {
    await app.inWindow("chat_overlay");
    const before = await app.run(`return document.querySelectorAll("[data-role=assistant]").length`);
    await app.run(
      `const el = document.querySelector("[data-testid=chat-input]");
       Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(el, "too_large");
       el.dispatchEvent(new Event("input", { bubbles: true }));
       el.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));`,
    );
    const error = await until("the error", () => app.run(`return document.querySelector("[data-testid=chat-error]")?.textContent || null`), 90000);
    assert.match(error, /the answer is larger than 8 MB, more than the panel reads/);
    assert.equal(await app.run(`return document.querySelectorAll("[data-role=assistant]").length`), before);
    await shot("chat-too-large-de", "[data-testid=chat-error]");
    await mainResponds();
  });

  it("words its note in the language chosen while the panel is open", async () => {
    const toggle = async (state) => {
      await app.inWindow("main");
      await app.evalAsync("await window.__VELLACOR_PAGE_TEST__.commands.toggleChatOverlay();");
      await app.inWindow("chat_overlay");
      await until(`the ${state} panel`, () => app.run(`return document.visibilityState === "${state}"`));
    };
    await app.inWindow("main");
    const r = await app.evalAsync(`return await window.__VELLACOR_PAGE_TEST__.commands.changeAppLanguageSetting("ar");`);
    assert.equal(r.status, "ok", r.error);
    await toggle("hidden");
    await toggle("visible");
    await until("the panel in Arabic", () => app.run(`return document.documentElement.lang === "ar"`));
    const note = await app.run(`return document.querySelector("[data-testid=chat-answer-shortened]")?.textContent ?? null`);
    assert.ok(note?.startsWith("الإجابة أطول") && note.includes(String(SHOWN)), note);
    assert.equal(await app.run(`return getComputedStyle(document.body).direction`), "rtl");
    await shot("chat-huge-ar", "[data-testid=chat-answer-shortened]");
  });
});
