import { describe, expect, it } from "vitest";
import { renderToStaticMarkup } from "react-dom/server";
import { ChatMarkdown, isOpenableLink } from "./ChatMarkdown";
import {
  ANSWER_MAX_SHOWN,
  MARKDOWN_MAX_EMPHASIS_MARKS,
  MARKDOWN_MAX_EMPHASIS_MARKS_IN_ALL,
  MARKDOWN_MAX_LENGTH,
  MARKDOWN_MAX_NESTING,
  MARKDOWN_MAX_TABLE_CELLS,
  boundAnswer,
  describeFailure,
  isSendKey,
  logicalBounds,
  nextPollInterval,
  tableCells,
  unwrap,
} from "./logic";

const render = (md: string) => renderToStaticMarkup(<ChatMarkdown content={md} />);

describe("chat answer Markdown", () => {
  it("shows raw HTML as text instead of elements", () => {
    const html = render('Hello <script>alert(1)</script> and <img src=x onerror="alert(2)"> <b>bold</b>');
    expect(html).not.toMatch(/<script|<img|<b>/);
    expect(html).toContain("&lt;script&gt;alert(1)&lt;/script&gt;");
    expect(html).toContain("&lt;b&gt;bold&lt;/b&gt;");
  });

  it.each([
    ["[x](javascript:alert(1))", false],
    ["[x](data:text/html,hi)", false],
    ["[x](vbscript:msgbox)", false],
    ["[x](file:///etc/passwd)", false],
    ["[x](https://example.org/a)", true],
    ["[x](mailto:a@example.org)", true],
  ])("keeps the address of %s only for a safe scheme", (md, kept) => {
    const html = render(md);
    const href = /href="([^"]*)"/.exec(html)?.[1];
    const link = /data-chat-link="([^"]*)"/.exec(html)?.[1];
    if (kept) {
      expect(href).toBe(md.slice(4, -1));
      expect(link).toBe(md.slice(4, -1));
    } else {
      expect(href).toBeUndefined();
      expect(link).toBe("");
    }
  });

  it("maps tables, fenced code with a language, task lists and headings to the panel's classes", () => {
    const html = render(
      "# Title\n\n## Sub\n\n##### Small\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n```ts\nconst x = 1;\n```\n\n- [x] done\n- [ ] open\n\n1. one\n\n> quote\n\nuse `inline` ~~old~~ www.example.org",
    );
    expect(html).toContain('<h3 class="chat-markdown-heading chat-markdown-heading-1">Title</h3>');
    expect(html).toContain('<h4 class="chat-markdown-heading chat-markdown-heading-2">Sub</h4>');
    expect(html).toContain('<p class="chat-markdown-heading chat-markdown-heading-4">Small</p>');
    expect(html).toMatch(/<table>.*<td>1<\/td>/s);
    expect(html).toContain('<pre class="chat-markdown-pre"><code class="chat-markdown-code-block language-ts">');
    expect(html).toMatch(/<ul class="chat-markdown-list chat-markdown-list-ul contains-task-list">/);
    expect(html).toMatch(/<input type="checkbox" disabled="" checked=""/);
    expect(html).toContain('<ol class="chat-markdown-list chat-markdown-list-ol">');
    expect(html).toContain('<blockquote class="chat-markdown-blockquote">');
    expect(html).toContain('<code class="chat-markdown-code-inline">inline</code>');
    expect(html).toContain("<del>old</del>");
    expect(html).toContain('href="http://www.example.org"');
  });

  it.each([
    ["https://example.org", true],
    ["http://example.org", true],
    ["mailto:a@example.org", true],
    ["HTTPS://EXAMPLE.ORG/", true],
    ["javascript:alert(1)", false],
    ["file:///etc/passwd", false],
    ["irc://irc.example.org/chan", false],
    ["xmpp:a@example.org", false],
    ["tel:+100", false],
    ["data:text/html,hi", false],
    ["", false],
    [null, false],
    ["/relative", false],
  ])("opens %s in the browser: %s", (href, ok) => {
    expect(isOpenableLink(href)).toBe(ok);
  });
});

describe("chat panel logic", () => {
  it("backs selection polling off from 1200 ms to 5000 ms and starts again after a change", () => {
    let i = 1200;
    const seen = [i];
    for (let n = 0; n < 5; ++n) seen.push((i = nextPollInterval(i, "unchanged")));
    expect(seen).toEqual([1200, 1920, 3072, 4915, 5000, 5000]);
    expect(nextPollInterval(4915, "changed")).toBe(1200);
    expect(nextPollInterval(1200, "failed")).toBe(5000);
  });

  it("turns an error result into a failure that reads Error: text", async () => {
    await expect(unwrap(Promise.resolve({ status: "ok" as const, data: "answer" }))).resolves.toBe("answer");
    const failure = await unwrap(Promise.resolve({ status: "error" as const, error: "Server error 500" })).catch((e) => e);
    expect(describeFailure(failure)).toBe("Error: Server error 500");
    expect(describeFailure(new TypeError("bad"))).toBe("TypeError: bad");
  });

  it.each([
    [{ key: "Enter", shiftKey: false }, false, true],
    [{ key: "Enter", shiftKey: true }, false, false],
    [{ key: "Enter", shiftKey: false }, true, false],
    [{ key: "Enter", shiftKey: false, isComposing: true }, false, false],
    [{ key: "Enter", shiftKey: false, keyCode: 229 }, false, false],
    [{ key: "a", shiftKey: false }, false, false],
  ])("decides whether %o sends (composing %s)", (e, composing, sends) => {
    expect(isSendKey(e, composing)).toBe(sends);
  });

  it("saves bounds in logical points", () => {
    expect(logicalBounds({ x: 200, y: 100 }, { width: 800, height: 600 }, 2)).toEqual({ x: 100, y: 50, width: 400, height: 300 });
    expect(logicalBounds({ x: 7, y: 9 }, { width: 10, height: 20 }, 1)).toEqual({ x: 7, y: 9, width: 10, height: 20 });
  });
});

// `columns` columns, then `rows` body rows that each give one cell (the
// renderer fills the rest); `first` before the header, `then` before the others.
function table(columns: number, rows: number, first = "", then = first): string {
  const head = `${first}|${"h|".repeat(columns)}`;
  const delimiter = `${then}|${"-|".repeat(columns)}`;
  return [head, delimiter, ...Array.from({ length: rows }, () => `${then}|x`)].join("\n");
}

describe("bound of what an answer renders", () => {
  const nested = (depth: number) => `${"> ".repeat(depth)}deep`;
  const listed = (depth: number) =>
    Array.from({ length: depth }, (_, i) => `${"  ".repeat(i)}- level ${i}`).join("\n");
  const emphasis = (marks: number) => "*a".repeat(marks);
  it.each([
    ["an ordinary answer", "# Title\n\nSome **bold** and a [link](https://example.org).\n\n- a\n  - b", true, false],
    ["the longest Markdown", "a".repeat(MARKDOWN_MAX_LENGTH), true, false],
    ["one character more", "a".repeat(MARKDOWN_MAX_LENGTH + 1), false, false],
    ["quotes at the deepest level", nested(MARKDOWN_MAX_NESTING), true, false],
    ["one quote deeper", nested(MARKDOWN_MAX_NESTING + 1), false, false],
    ["a run of quote marks", ">".repeat(1000), false, false],
    ["lists at the deepest level", listed(MARKDOWN_MAX_NESTING), true, false],
    ["lists nested deeper", listed(MARKDOWN_MAX_NESTING + 1), false, false],
    ["the most emphasis marks in a paragraph", emphasis(MARKDOWN_MAX_EMPHASIS_MARKS), true, false],
    ["one mark more", emphasis(MARKDOWN_MAX_EMPHASIS_MARKS + 1), false, false],
    [
      "as many marks in each of two paragraphs",
      `${emphasis(MARKDOWN_MAX_EMPHASIS_MARKS)}\n\n${emphasis(MARKDOWN_MAX_EMPHASIS_MARKS)}`,
      true,
      false,
    ],
    [
      "the most marks in the whole answer",
      Array.from({ length: MARKDOWN_MAX_EMPHASIS_MARKS_IN_ALL / 100 }, () => emphasis(100)).join("\n\n"),
      true,
      false,
    ],
    [
      "one mark more in the whole answer",
      `${Array.from({ length: MARKDOWN_MAX_EMPHASIS_MARKS_IN_ALL / 100 }, () => emphasis(100)).join("\n\n")}\n\n*`,
      false,
      false,
    ],
    // A table of `columns` columns, its header and `rows` body rows that name one cell each.
    ["a table with the most cells", table(50, MARKDOWN_MAX_TABLE_CELLS / 50 - 1), true, false],
    ["one row more", table(50, MARKDOWN_MAX_TABLE_CELLS / 50), false, false],
    ["the 9 KB answer with 500 columns", table(500, 3700), false, false],
    ["500 columns inside a quote", table(500, 10, "> "), false, false],
    ["500 columns inside a list item", table(500, 10, "- ", "  "), false, false],
    ["the longest shown text", "x".repeat(ANSWER_MAX_SHOWN), false, false],
    ["a longer one", "x".repeat(ANSWER_MAX_SHOWN + 1), false, true],
  ])("%s", (_name, content, markdown, shortened) => {
    const bound = boundAnswer(content);
    expect(bound.markdown).toBe(markdown);
    expect(bound.shortened).toBe(shortened);
    expect(bound.text).toBe(shortened ? content.slice(0, ANSWER_MAX_SHOWN) : content);
  });

  // The bound counts at least the cells the renderer makes, however the
  // table is written or nested.
  it.each([
    ["plain", "| a | b |\n|---|---|\n| 1 | 2 |\n| 3 |", true],
    ["without outer pipes", "a | b | c\n--- | :-: | ---:\n1 | 2 | 3 | 4 | 5", true],
    ["with a delimiter row that reads like a list item", "a | b\n- | -\n1 | 2\n3", false],
    ["in a quote", "> | a | b |\n> |---|---|\n> | 1 |\n> | 2 | 3 |\n>\n> after", true],
    ["in a list item", "- item\n\n  | a | b | c |\n  |-|-|-|\n  | 1 |\n  | 2 |", true],
    ["in a quote in a list", "- > | a | b |\n  > |---|---|\n  > | 1 |", true],
    ["of two tables", "| a |\n|-|\n| 1 |\n\n| a | b |\n|-|-|\n| 1 | 2 |", true],
    ["with rows up to a blank line", `| a | b | c | d |\n|-|-|-|-|\n${"| x |\n".repeat(40)}\nnext paragraph`, true],
    ["of no table", "---\n\n- one\n- two", false],
  ])("counts the cells %s", (_name, md, isTable) => {
    const html = render(md);
    const rendered = (html.match(/<t[dh][ >]/g) ?? []).length;
    expect(boundAnswer(md).markdown).toBe(true);
    expect(tableCells(md.split("\n"))).toBeGreaterThanOrEqual(rendered);
    expect(rendered > 0).toBe(isTable);
  });

  it("renders the 500-column answer as text, not as a table", () => {
    const md = table(500, 3700);
    expect(md.length).toBeLessThan(MARKDOWN_MAX_LENGTH);
    const html = render(md);
    expect(html).not.toContain("<table");
    expect(html).toContain('data-testid="chat-plain-answer"');
  });

  it("shows a pathological answer as text, shortened, with a note", () => {
    const html = render(`${"> ".repeat(40)}**x** <b>y</b>`);
    expect(html).not.toContain("<blockquote");
    expect(html).toContain('data-testid="chat-plain-answer"');
    expect(html).toContain("&lt;b&gt;y&lt;/b&gt;");
    const long = render("word ".repeat(ANSWER_MAX_SHOWN));
    expect(long).toContain('data-testid="chat-answer-shortened"');
  });
});
