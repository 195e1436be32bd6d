import { useMemo, type ComponentProps } from "react";
import { useTranslation } from "react-i18next";
import Markdown, { defaultUrlTransform, type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import { ANSWER_MAX_SHOWN, boundAnswer } from "./logic";

// Answers come from a remote service: raw HTML stays text (no HTML plug-in is
// loaded) and addresses keep only the renderer's safe schemes.
type CodeProps = ComponentProps<"code"> & { node?: unknown };

const components: Components = {
  h1: ({ node: _n, ...p }) => <h3 className="chat-markdown-heading chat-markdown-heading-1" {...p} />,
  h2: ({ node: _n, ...p }) => <h4 className="chat-markdown-heading chat-markdown-heading-2" {...p} />,
  h3: ({ node: _n, ...p }) => <h5 className="chat-markdown-heading chat-markdown-heading-3" {...p} />,
  h4: ({ node: _n, ...p }) => <h6 className="chat-markdown-heading chat-markdown-heading-4" {...p} />,
  h5: ({ node: _n, ...p }) => <p className="chat-markdown-heading chat-markdown-heading-4" {...p} />,
  h6: ({ node: _n, ...p }) => <p className="chat-markdown-heading chat-markdown-heading-4" {...p} />,
  p: ({ node: _n, ...p }) => <p className="chat-markdown-paragraph" {...p} />,
  ul: ({ node: _n, className, ...p }) => (
    <ul className={joinClasses("chat-markdown-list chat-markdown-list-ul", className)} {...p} />
  ),
  ol: ({ node: _n, className, ...p }) => (
    <ol className={joinClasses("chat-markdown-list chat-markdown-list-ol", className)} {...p} />
  ),
  li: ({ node: _n, className, ...p }) => <li className={joinClasses("chat-markdown-list-item", className)} {...p} />,
  blockquote: ({ node: _n, ...p }) => <blockquote className="chat-markdown-blockquote" {...p} />,
  pre: ({ node: _n, ...p }) => <pre className="chat-markdown-pre" {...p} />,
  code: ({ node: _n, className, ...p }: CodeProps) => {
    const language = className?.split(/\s+/).find((c) => c.includes("language-"));
    return language ? (
      <code className={`chat-markdown-code-block ${language}`} {...p} />
    ) : (
      <code className="chat-markdown-code-inline" {...p} />
    );
  },
  // Links never navigate the panel: the component hands them to the opener.
  a: ({ node: _n, href, children, ...p }) => (
    <a {...p} href={href || undefined} data-chat-link={href || ""} rel="noreferrer noopener">
      {children}
    </a>
  ),
};

function joinClasses(base: string, extra?: string): string {
  return extra ? `${base} ${extra}` : base;
}

export function ChatMarkdown({ content }: { content: string }) {
  const { t } = useTranslation();
  const bound = useMemo(() => boundAnswer(content), [content]);
  if (!bound.markdown)
    return (
      <>
        <p className="chat-plain-answer" data-testid="chat-plain-answer" dir="auto">
          {bound.text}
        </p>
        {bound.shortened && (
          <p className="chat-answer-shortened" data-testid="chat-answer-shortened">
            {t("chat.answerShortened", {
              limit: ANSWER_MAX_SHOWN,
              defaultValue: "The answer is too long to show in full: its first {{limit}} characters are shown.",
            })}
          </p>
        )}
      </>
    );
  return (
    <Markdown remarkPlugins={[remarkGfm]} components={components} urlTransform={defaultUrlTransform}>
      {content}
    </Markdown>
  );
}

// The addresses a click may open in the system browser.
export function isOpenableLink(href: string | null | undefined): href is string {
  if (!href) return false;
  try {
    const u = new URL(href);
    return ["http:", "https:", "mailto:"].includes(u.protocol);
  } catch {
    return false;
  }
}
