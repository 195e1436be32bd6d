import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { RefreshCcw } from "lucide-react";
import { SettingContainer } from "../../ui/SettingContainer";
import { Dropdown } from "../../ui/Dropdown";
import { Input } from "../../ui/Input";
import { Select } from "../../ui/Select";
import { ResetButton } from "../../ui/ResetButton";
import { Alert } from "../../ui/Alert";
import { ToggleSwitch } from "../../ui/ToggleSwitch";
import { commands } from "../../../generated/commands";
import { useSettings, useSettingsStore } from "../../../stores/settingsStore";
import { fetchesOnChoice, providerState } from "./providerState";
import { sendsKeyInClear } from "./baseUrl";

// A text field that keeps its own copy while edited and reports on blur.
function BlurField({
  value,
  onCommit,
  ...rest
}: { value: string; onCommit: (text: string) => void } & Omit<React.ComponentProps<typeof Input>, "value" | "onBlur">) {
  const [text, setText] = useState(value);
  useEffect(() => setText(value), [value]);
  return (
    <Input
      {...rest}
      value={text}
      onChange={(e: React.ChangeEvent<HTMLInputElement>) => {
        setText(e.target.value);
        rest.onChange?.(e);
      }}
      onBlur={() => onCommit(text)}
    />
  );
}

export function PostProcessingSettingsApi() {
  const { t } = useTranslation();
  const s = useSettings();
  const [unavailable, setUnavailable] = useState(false);
  const [typedUrl, setTypedUrl] = useState<string | null>(null);
  const st = providerState(s.settings, s.postProcessModelOptions);
  const id = st.provider?.id ?? st.providerId;
  const providers = s.settings?.post_process_providers ?? [];
  const fetching = s.isUpdating(`post_process_models_fetch:${id}`);
  // The on-device system model is offered only where the back end can reach
  // it (or while it is the stored choice, so that the choice stays visible).
  const [onDevice, setOnDevice] = useState(false);
  useEffect(() => {
    let live = true;
    commands
      .checkAppleIntelligenceAvailable()
      .then((available) => live && setOnDevice(available === true))
      .catch((e) => console.error("Failed to check Apple Intelligence availability:", e));
    return () => {
      live = false;
    };
  }, []);
  const offered = providers.filter((p) => p.id !== "apple_intelligence" || onDevice || p.id === st.providerId);

  const choose = async (chosen: string) => {
    setUnavailable(false);
    if (chosen === st.providerId) return;
    if (chosen === "apple_intelligence") {
      try {
        if (!(await commands.checkAppleIntelligenceAvailable())) setUnavailable(true);
      } catch (e) {
        console.error("Failed to check Apple Intelligence availability:", e);
        setUnavailable(true);
      }
    }
    await s.setPostProcessProvider(chosen);
    const fresh = useSettingsStore.getState().settings;
    if (fetchesOnChoice(chosen, fresh)) void s.fetchPostProcessModels(chosen);
  };

  const urlShown = typedUrl ?? st.baseUrl;
  return (
    <>
      <SettingContainer
        title={t("settings.postProcessing.api.provider.title")}
        description={t("settings.postProcessing.api.provider.description")}
        descriptionMode="tooltip"
        grouped
        layout="horizontal"
      >
        <div data-testid="pp-provider">
          <Dropdown
            options={offered.map((p) => ({ value: p.id, label: p.label }))}
            selectedValue={st.providerId}
            onSelect={(v: string) => void choose(v)}
            disabled={s.isUpdating("post_process_provider_id")}
          />
        </div>
      </SettingContainer>
      {st.isAppleIntelligence ? (
        unavailable && (
          <div className="px-4 pb-2">
            <Alert variant="error" contained>
              {t("settings.postProcessing.api.appleIntelligenceUnavailable")}
            </Alert>
          </div>
        )
      ) : (
        <>
          {st.isCustom && (
            <SettingContainer
              title={t("settings.postProcessing.api.baseUrl.title")}
              description={t("settings.postProcessing.api.baseUrl.description")}
              descriptionMode="tooltip"
              grouped
              layout="horizontal"
            >
              <BlurField
                variant="compact"
                className="min-w-64"
                data-testid="pp-base-url"
                placeholder={t("settings.postProcessing.api.baseUrl.placeholder")}
                value={st.baseUrl}
                disabled={s.isUpdating(`post_process_base_url:${id}`)}
                title={s.isUpdating(`post_process_base_url:${id}`) ? t("settings.postProcessing.api.baseUrl.managed") : undefined}
                onChange={(e) => setTypedUrl(e.target.value)}
                onCommit={(text) => {
                  setTypedUrl(null);
                  const url = text.trim();
                  if (url && url !== st.baseUrl) void s.updatePostProcessBaseUrl("custom", url);
                }}
              />
            </SettingContainer>
          )}
          {st.isCustom && (
            <ToggleSwitch
              checked={st.provider?.supports_structured_output === true}
              onChange={(on: boolean) => void s.updatePostProcessStructuredOutput(id, on)}
              isUpdating={s.isUpdating(`post_process_structured_output:${id}`)}
              label={t("settings.postProcessing.api.structuredOutput.label")}
              description={t("settings.postProcessing.api.structuredOutput.description")}
              testId="pp-structured-output"
              grouped
            />
          )}
          {sendsKeyInClear(urlShown) && (
            <div className="px-4 pb-2" data-testid="pp-base-url-insecure">
              <Alert variant="warning" contained>
                {t("settings.postProcessing.api.baseUrl.insecure")}
              </Alert>
            </div>
          )}
          <SettingContainer
            title={t("settings.postProcessing.api.apiKey.title")}
            description={t("settings.postProcessing.api.apiKey.description")}
            descriptionMode="tooltip"
            grouped
            layout="horizontal"
          >
            <BlurField
              type="password"
              variant="compact"
              className="min-w-64"
              data-testid="pp-api-key"
              placeholder={t("settings.postProcessing.api.apiKey.placeholder")}
              value={st.apiKey}
              disabled={s.isUpdating(`post_process_api_key:${id}`)}
              onCommit={(text) => {
                const key = text.trim();
                if (key !== st.apiKey) void s.updatePostProcessApiKey(id, key);
              }}
            />
          </SettingContainer>
          <SettingContainer
            title={t("settings.postProcessing.api.model.title")}
            description={
              st.isCustom
                ? t("settings.postProcessing.api.model.descriptionCustom")
                : t("settings.postProcessing.api.model.descriptionDefault")
            }
            descriptionMode="tooltip"
            grouped
            layout="stacked"
          >
            <div className="flex items-center gap-2" data-testid="pp-model">
              <div className="flex-1">
                <Select
                  value={st.model || null}
                  options={st.modelOptions.map((m) => ({ value: m, label: m }))}
                  placeholder={
                    st.modelOptions.length > 0
                      ? t("settings.postProcessing.api.model.placeholderWithOptions")
                      : t("settings.postProcessing.api.model.placeholderNoOptions")
                  }
                  disabled={s.isUpdating(`post_process_model:${id}`)}
                  isLoading={fetching}
                  isClearable
                  isCreatable
                  formatCreateLabel={(input) => `${t("settings.postProcessing.api.model.createLabel")} "${input}"`}
                  onCreateOption={(input) => {
                    const name = input.trim();
                    if (name) void s.updatePostProcessModel(id, name);
                  }}
                  onChange={(value) => void s.updatePostProcessModel(id, (value ?? "").trim())}
                />
              </div>
              <ResetButton
                onClick={() => void s.fetchPostProcessModels(id)}
                disabled={fetching}
                ariaLabel={t("settings.postProcessing.api.model.refresh")}
              >
                <RefreshCcw className={`h-4 w-4 ${fetching ? "animate-spin" : ""}`} />
              </ResetButton>
            </div>
          </SettingContainer>
        </>
      )}
    </>
  );
}
