import { useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { X } from "lucide-react";
import { SettingContainer } from "../ui/SettingContainer";
import { Input } from "../ui/Input";
import { Button } from "../ui/Button";

export type WordAddOutcome = { kind: "ignored" } | { kind: "duplicate"; word: string } | { kind: "add"; words: string[] };

interface EntryProps {
  title: string;
  description: string;
  placeholder: string;
  addLabel: string;
  testIdPrefix: string;
  descriptionMode?: "tooltip" | "inline";
  grouped?: boolean;
  busy: boolean;
  canAdd: (text: string) => boolean;
  add: (text: string) => WordAddOutcome;
  store: (words: string[]) => void;
}

// The row that takes one word at a time: Enter or the button adds it, a
// duplicate is refused with a toast and keeps the typed text.
// Roughly how many "0" widths a text takes: wide (East Asian) characters count twice.
function textWidthInCh(text: string): number {
  let n = 0;
  for (const c of text) n += (c.codePointAt(0) ?? 0) >= 0x2e80 ? 2 : 1;
  return n;
}

export function WordEntryRow({ title, description, placeholder, addLabel, testIdPrefix, descriptionMode = "tooltip", grouped = false, busy, canAdd, add, store }: EntryProps) {
  const { t } = useTranslation();
  const [text, setText] = useState("");
  const submit = () => {
    const outcome = add(text);
    if (outcome.kind === "ignored") return;
    if (outcome.kind === "duplicate") {
      toast.error(t("settings.advanced.customWords.duplicate", { word: outcome.word }));
      return;
    }
    store(outcome.words);
    setText("");
  };
  return (
    <SettingContainer title={title} description={description} descriptionMode={descriptionMode} grouped={grouped}>
      <div className="flex items-center gap-2">
        <Input
          type="text"
          variant="compact"
          className="min-w-0 max-w-64"
          // As wide as the placeholder of the language in use, which must not be cut.
          style={{ width: `calc(${Math.max(12, textWidthInCh(placeholder))}ch + 1.5rem)` }}
          data-testid={`${testIdPrefix}-input`}
          placeholder={placeholder}
          value={text}
          disabled={busy}
          onChange={(e: React.ChangeEvent<HTMLInputElement>) => setText(e.target.value)}
          onKeyDown={(e: React.KeyboardEvent<HTMLInputElement>) => {
            if (e.key === "Enter") {
              e.preventDefault();
              submit();
            }
          }}
        />
        <Button size="md" data-testid={`${testIdPrefix}-add`} disabled={!canAdd(text) || busy} onClick={submit}>
          {addLabel}
        </Button>
      </div>
    </SettingContainer>
  );
}

interface ChipsProps {
  words: string[];
  busy: boolean;
  remove: (word: string) => void;
  testId: string;
  children?: ReactNode;
}

// The stored words as removable chips, with room for a trailing control.
export function WordChips({ words, busy, remove, testId, children }: ChipsProps) {
  const { t } = useTranslation();
  return (
    <div className="flex flex-wrap items-center gap-1 px-4 pb-2" data-testid={testId}>
      {words.map((w, i) => (
        <Button
          key={`${w}-${i}`}
          variant="secondary"
          size="sm"
          className="inline-flex items-center gap-1"
          aria-label={t("settings.advanced.customWords.remove", { word: w })}
          data-word={w}
          disabled={busy}
          onClick={() => remove(w)}
        >
          <span>{w}</span>
          <X className="h-3 w-3" />
        </Button>
      ))}
      {children}
    </div>
  );
}
