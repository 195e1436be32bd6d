import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { SettingContainer } from "../ui/SettingContainer";
import { Input } from "../ui/Input";
import { Button } from "../ui/Button";
import { commands } from "../../generated/commands";
import { useSettings } from "../../stores/settingsStore";
import { asksBeforeLowering, historyLimitCommit, rowsDeletedBy } from "./historyLimit";

interface Props {
  descriptionMode?: "tooltip" | "inline";
  grouped?: boolean;
}

export function HistoryLimit({ descriptionMode = "tooltip", grouped = false }: Props) {
  const { t } = useTranslation();
  const { settings, isUpdating, updateSetting } = useSettings();
  const stored = typeof settings?.history_limit === "number" ? settings.history_limit : undefined;
  const [text, setText] = useState(String(stored ?? 5));
  const [confirm, setConfirm] = useState<{ limit: number; rows: number } | null>(null);
  const busy = isUpdating("history_limit");

  useEffect(() => setText(String(stored ?? 5)), [stored]);

  const commit = async () => {
    const c = historyLimitCommit(text, stored);
    if (c.kind === "none") {
      setText(String(stored ?? 5));
      return;
    }
    const lower = stored !== undefined && c.limit < stored && settings?.recording_retention_period === "preserve_limit";
    if (lower) {
      const rows = await rowsDeletedBy(c.limit, commands.getHistoryItems);
      if (asksBeforeLowering(rows)) {
        setConfirm({ limit: c.limit, rows });
        return;
      }
    }
    await updateSetting("history_limit", c.limit);
  };

  return (
    <SettingContainer
      title={t("settings.advanced.historyLimit.title")}
      description={t("settings.advanced.historyLimit.description")}
      descriptionMode={descriptionMode}
      grouped={grouped}
      layout="horizontal"
    >
      <div className="flex flex-col items-end gap-2">
        <div className="flex items-center gap-2">
          <Input
            type="number"
            min={0}
            max={1000}
            variant="compact"
            className="w-20"
            data-testid="history-limit-input"
            value={text}
            disabled={busy || confirm !== null}
            onChange={(e: React.ChangeEvent<HTMLInputElement>) => setText(e.target.value)}
            onBlur={() => void commit()}
            onKeyDown={(e: React.KeyboardEvent<HTMLInputElement>) => {
              if (e.key === "Enter") {
                e.preventDefault();
                void commit();
              }
            }}
          />
          <span className="text-sm">{t("settings.advanced.historyLimit.entries")}</span>
        </div>
        {confirm && (
          <div role="alertdialog" data-testid="history-limit-confirm" className="flex flex-col items-end gap-2 text-sm">
            <span>
              {confirm.rows > 0
                ? t("settings.advanced.historyLimit.confirmLower", { limit: confirm.limit, rows: confirm.rows })
                : t("settings.advanced.historyLimit.confirmLowerUnknown", { limit: confirm.limit })}
            </span>
            <div className="flex gap-2">
              <Button
                variant="secondary"
                size="sm"
                data-testid="history-limit-keep"
                onClick={() => {
                  setConfirm(null);
                  setText(String(stored ?? 5));
                }}
              >
                {t("common.cancel")}
              </Button>
              <Button
                variant="danger"
                size="sm"
                data-testid="history-limit-apply"
                onClick={() => {
                  const limit = confirm.limit;
                  setConfirm(null);
                  void updateSetting("history_limit", limit);
                }}
              >
                {t("settings.advanced.historyLimit.confirmApply")}
              </Button>
            </div>
          </div>
        )}
      </div>
    </SettingContainer>
  );
}
