// The main page's copy of the settings record. Every change is shown at once
// and written through its own command; a refused change is taken back.
import { useEffect } from "react";
import { create } from "zustand";
import { immer } from "zustand/middleware/immer";
import { commands, type CommandResult } from "../generated/commands";
import { latestWins } from "./latestWins";

export interface ShortcutBinding {
  id: string;
  name: string;
  description: string;
  default_binding: string;
  current_binding: string;
}

export interface PostProcessProvider {
  id: string;
  label: string;
  base_url: string;
  allow_base_url_edit: boolean;
  models_endpoint?: string | null;
  supports_structured_output?: boolean;
}

// The record as the back end sends it; the fields the pages read by name are
// typed, the rest pass through untouched.
export interface AppSettings {
  bindings: Record<string, ShortcutBinding>;
  post_process_provider_id?: string | null;
  post_process_providers?: PostProcessProvider[];
  post_process_api_keys?: Record<string, string>;
  post_process_models?: Record<string, string>;
  [name: string]: unknown;
}

export interface AudioDevice {
  index: string;
  name: string;
  is_default: boolean;
}

export interface CustomSounds {
  start: boolean;
  stop: boolean;
}

export interface BindingResponse {
  success: boolean;
  binding?: ShortcutBinding | null;
  error?: string | null;
}

export const DEFAULT_DEVICE: AudioDevice = { index: "default", name: "Default", is_default: true };

type Call = (value: never) => Promise<CommandResult<unknown>>;
const ok: CommandResult<null> = { status: "ok", data: null };
const deviceName = (v: unknown) => (v === "Default" || v === null || v === undefined ? "default" : v);

// Setting name -> the command that stores it, and how the value travels.
export const SETTING_UPDATERS: Record<string, { call: Call; convert?: (v: unknown) => unknown }> = {
  always_on_microphone: { call: commands.updateMicrophoneMode },
  audio_feedback: { call: commands.changeAudioFeedbackSetting },
  audio_feedback_volume: { call: commands.changeAudioFeedbackVolumeSetting },
  sound_theme: { call: commands.changeSoundThemeSetting },
  start_hidden: { call: commands.changeStartHiddenSetting },
  autostart_enabled: { call: commands.changeAutostartSetting },
  update_checks_enabled: { call: commands.changeUpdateChecksSetting },
  push_to_talk: { call: commands.changePttSetting },
  selected_microphone: { call: commands.setSelectedMicrophone, convert: deviceName },
  clamshell_microphone: { call: commands.setClamshellMicrophone, convert: deviceName },
  selected_output_device: { call: commands.setSelectedOutputDevice, convert: deviceName },
  recording_retention_period: { call: commands.updateRecordingRetentionPeriod },
  translate_to_english: { call: commands.changeTranslateToEnglishSetting },
  selected_language: { call: commands.changeSelectedLanguageSetting },
  overlay_position: { call: commands.changeOverlayPositionSetting },
  debug_mode: { call: commands.changeDebugModeSetting },
  custom_words: { call: commands.updateCustomWords },
  word_correction_threshold: { call: commands.changeWordCorrectionThresholdSetting },
  paste_method: { call: commands.changePasteMethodSetting },
  typing_tool: { call: commands.changeTypingToolSetting },
  external_script_path: { call: commands.changeExternalScriptPathSetting },
  clipboard_handling: { call: commands.changeClipboardHandlingSetting },
  show_clipboard_notification: { call: commands.changeShowClipboardNotificationSetting },
  auto_submit: { call: commands.changeAutoSubmitSetting },
  auto_submit_key: { call: commands.changeAutoSubmitKeySetting },
  history_limit: { call: commands.updateHistoryLimit },
  post_process_enabled: { call: commands.changePostProcessEnabledSetting },
  post_process_selected_prompt_id: { call: commands.setPostProcessSelectedPrompt },
  mute_while_recording: { call: commands.changeMuteWhileRecordingSetting },
  append_trailing_space: { call: commands.changeAppendTrailingSpaceSetting },
  log_level: { call: commands.setLogLevel },
  app_language: { call: commands.changeAppLanguageSetting },
  experimental_enabled: { call: commands.changeExperimentalEnabledSetting },
  show_tray_icon: { call: commands.changeShowTrayIconSetting },
  paste_delay_ms: { call: commands.changePasteDelaySetting },
  custom_filler_words: { call: commands.updateCustomFillerWords },
  selected_system_audio_device: { call: commands.setSelectedSystemAudioDevice, convert: deviceName },
  stt_ws_post_process_enabled: { call: commands.changeSttWsPostProcessEnabledSetting },
  // This command cannot fail, so it answers nothing.
  model_unload_timeout: { call: ((timeout: never) => commands.setModelUnloadTimeout(timeout).then(() => ok)) as Call },
};

// Changed in the record copy only; their sections store them themselves.
const STORED_ELSEWHERE = new Set(["bindings", "selected_model"]);

const DEVICE_SETTINGS = ["selected_microphone", "clamshell_microphone", "selected_output_device"] as const;

export function completeSettings(record: AppSettings): AppSettings {
  const out = { ...record };
  if (out.always_on_microphone === null || out.always_on_microphone === undefined) out.always_on_microphone = false;
  for (const name of DEVICE_SETTINGS) if (out[name] === null || out[name] === undefined) out[name] = "Default";
  return out;
}

export function withDefaultDevice(devices: AudioDevice[]): AudioDevice[] {
  return [DEFAULT_DEVICE, ...devices.filter((d) => d.name !== "Default" && d.name !== "default")];
}

interface SettingsState {
  settings: AppSettings | null;
  defaultSettings: AppSettings | null;
  isLoading: boolean;
  isUpdating: Record<string, boolean>;
  audioDevices: AudioDevice[];
  outputDevices: AudioDevice[];
  customSounds: CustomSounds;
  postProcessModelOptions: Record<string, string[]>;

  getSetting: (name: string) => unknown;
  isUpdatingKey: (key: string) => boolean;
  refreshSettings: () => Promise<void>;
  refreshAudioDevices: () => Promise<void>;
  refreshOutputDevices: () => Promise<void>;
  loadDefaultSettings: () => Promise<void>;
  checkCustomSounds: () => Promise<void>;
  initialize: () => Promise<void>;
  playTestSound: (soundType: "start" | "stop") => Promise<void>;
  updateSetting: (name: string, value: unknown) => Promise<void>;
  resetSetting: (name: string) => Promise<void>;
  updateBinding: (id: string, combination: string) => Promise<void>;
  resetBinding: (id: string) => Promise<void>;
  setPostProcessProvider: (providerId: string) => Promise<void>;
  updatePostProcessBaseUrl: (providerId: string, url: string) => Promise<void>;
  updatePostProcessApiKey: (providerId: string, key: string) => Promise<void>;
  updatePostProcessModel: (providerId: string, model: string) => Promise<void>;
  updatePostProcessStructuredOutput: (providerId: string, enabled: boolean) => Promise<void>;
  fetchPostProcessModels: (providerId: string) => Promise<string[]>;
  setPostProcessModelOptions: (providerId: string, models: string[]) => void;
}

const failureText = (e: unknown) => (e instanceof Error ? e.message : String(e));

async function unwrap<T>(call: Promise<CommandResult<T>>): Promise<T> {
  const r = await call;
  if (r.status === "error") throw r.error;
  return r.data;
}

// Overlapping changes of one setting or binding: only the newest decides
// what the control shows when they answer.
const settingChanges = latestWins<unknown>();
const bindingChanges = latestWins<string | undefined>();

export const useSettingsStore = create<SettingsState>()(
  immer((set, get) => {
    const setUpdating = (key: string, on: boolean) =>
      set((s) => {
        if (on) s.isUpdating[key] = true;
        else delete s.isUpdating[key];
      });
    const setOptions = (providerId: string, models: string[]) =>
      set((s) => {
        s.postProcessModelOptions[providerId] = models;
      });

    const updatePostProcessSetting = async (kind: "base_url" | "api_key" | "model", providerId: string, value: string) => {
      const key = `post_process_${kind}:${providerId}`;
      setUpdating(key, true);
      try {
        if (kind === "base_url") await unwrap(commands.changePostProcessBaseUrlSetting(providerId, value));
        else if (kind === "api_key") await unwrap(commands.changePostProcessApiKeySetting(providerId, value));
        else await unwrap(commands.changePostProcessModelSetting(providerId, value));
      } catch (e) {
        console.error(`Failed to update post-process ${kind.replace("_", " ")}:`, e);
      } finally {
        // Read back also after an error: a key the back end could not keep
        // in the keyring is still in use for this run, and the page must show
        // what the back end holds.
        await get().refreshSettings();
        setUpdating(key, false);
      }
    };

    return {
      settings: null,
      defaultSettings: null,
      isLoading: true,
      isUpdating: {},
      audioDevices: [],
      outputDevices: [],
      customSounds: { start: false, stop: false },
      postProcessModelOptions: {},

      getSetting: (name) => get().settings?.[name],
      isUpdatingKey: (key) => get().isUpdating[key] === true,

      refreshSettings: async () => {
        try {
          const r = await commands.getAppSettings();
          if (r.status === "ok") {
            const record = completeSettings(r.data as AppSettings);
            set((s) => {
              s.settings = record;
              s.isLoading = false;
            });
            return;
          }
          console.error("Failed to load settings:", r.error);
        } catch (e) {
          console.error("Failed to load settings:", e);
        }
        set((s) => {
          s.isLoading = false;
        });
      },

      refreshAudioDevices: async () => {
        let list = [DEFAULT_DEVICE];
        try {
          const r = await commands.getAvailableMicrophones();
          if (r.status === "ok") list = withDefaultDevice(r.data as unknown as AudioDevice[]);
        } catch (e) {
          console.error("Failed to load audio devices:", e);
        }
        set((s) => {
          s.audioDevices = list;
        });
      },

      refreshOutputDevices: async () => {
        let list = [DEFAULT_DEVICE];
        try {
          const r = await commands.getAvailableOutputDevices();
          if (r.status === "ok") list = withDefaultDevice(r.data as unknown as AudioDevice[]);
        } catch (e) {
          console.error("Failed to load output devices:", e);
        }
        set((s) => {
          s.outputDevices = list;
        });
      },

      loadDefaultSettings: async () => {
        try {
          const r = await commands.getDefaultSettings();
          if (r.status === "ok") {
            const record = r.data as AppSettings;
            set((s) => {
              s.defaultSettings = record;
            });
          } else console.error("Failed to load default settings:", r.error);
        } catch (e) {
          console.error("Failed to load default settings:", e);
        }
      },

      checkCustomSounds: async () => {
        try {
          const sounds = await commands.checkCustomSounds();
          set((s) => {
            s.customSounds = { start: !!sounds.start, stop: !!sounds.stop };
          });
        } catch (e) {
          console.error("Failed to check custom sounds:", e);
        }
      },

      initialize: async () => {
        const s = get();
        await Promise.all([s.loadDefaultSettings(), s.refreshSettings(), s.checkCustomSounds()]);
      },

      playTestSound: async (soundType) => {
        try {
          await commands.playTestSound(soundType);
        } catch (e) {
          console.error(`Failed to play test sound (${soundType}):`, e);
        }
      },

      updateSetting: async (name, value) => {
        const loaded = get().settings !== null;
        const change = settingChanges.begin(name, get().settings?.[name]);
        setUpdating(name, true);
        if (loaded)
          set((s) => {
            if (s.settings) s.settings[name] = value;
          });
        const put = (v: unknown) =>
          set((s) => {
            if (s.settings) s.settings[name] = v;
          });
        const updater = SETTING_UPDATERS[name];
        try {
          if (updater) {
            const arg = updater.convert ? updater.convert(value) : value;
            await unwrap(updater.call(arg as never));
          } else if (!STORED_ELSEWHERE.has(name)) {
            console.warn(`No handler for setting: ${name}`);
          }
          change.succeeded(value, put);
        } catch (e) {
          console.error(`Failed to update setting ${name}:`, e);
          if (loaded) change.failed(put);
          else change.failed(() => {});
        } finally {
          if (change.settled()) setUpdating(name, false);
        }
      },

      resetSetting: async (name) => {
        const defaults = get().defaultSettings;
        if (!defaults || !(name in defaults)) return;
        await get().updateSetting(name, defaults[name]);
      },

      updateBinding: async (id, combination) => {
        const key = `binding_${id}`;
        const previous = get().settings?.bindings?.[id]?.current_binding;
        const change = bindingChanges.begin(id, previous);
        const put = (v: string | undefined) =>
          set((s) => {
            const b = s.settings?.bindings?.[id];
            if (b && v !== undefined) b.current_binding = v;
          });
        setUpdating(key, true);
        put(combination);
        try {
          const r = await commands.changeBinding(id, combination);
          if (r.status === "error") throw r.error;
          const answer = r.data as unknown as BindingResponse;
          if (!answer.success) throw answer.error || "Failed to update binding";
          change.succeeded(combination, put);
        } catch (e) {
          console.error(`Failed to update binding ${id}:`, e);
          change.failed(put);
          throw e;
        } finally {
          if (change.settled()) setUpdating(key, false);
        }
      },

      resetBinding: async (id) => {
        const key = `binding_${id}`;
        setUpdating(key, true);
        try {
          await unwrap(commands.resetBinding(id));
          await get().refreshSettings();
        } catch (e) {
          console.error(`Failed to reset binding ${id}:`, e);
        } finally {
          setUpdating(key, false);
        }
      },

      setPostProcessProvider: async (providerId) => {
        const key = "post_process_provider_id";
        const previous = get().settings?.post_process_provider_id ?? null;
        setUpdating(key, true);
        set((s) => {
          if (s.settings) s.settings.post_process_provider_id = providerId;
        });
        setOptions(providerId, []);
        try {
          await unwrap(commands.setPostProcessProvider(providerId));
          await get().refreshSettings();
        } catch (e) {
          console.error("Failed to set post-process provider:", e);
          if (previous !== null)
            set((s) => {
              if (s.settings) s.settings.post_process_provider_id = previous;
            });
        } finally {
          setUpdating(key, false);
        }
      },

      updatePostProcessApiKey: async (providerId, key) => {
        setOptions(providerId, []);
        await updatePostProcessSetting("api_key", providerId, key);
      },

      updatePostProcessModel: (providerId, model) => updatePostProcessSetting("model", providerId, model),

      updatePostProcessStructuredOutput: async (providerId, enabled) => {
        const key = `post_process_structured_output:${providerId}`;
        setUpdating(key, true);
        try {
          await unwrap(commands.changePostProcessStructuredOutputSetting(providerId, enabled));
        } catch (e) {
          console.error("Failed to update structured output:", e);
        } finally {
          // Shows what is stored, whether or not the change was taken.
          await get().refreshSettings();
          setUpdating(key, false);
        }
      },

      updatePostProcessBaseUrl: async (providerId, url) => {
        const key = `post_process_base_url:${providerId}`;
        setUpdating(key, true);
        try {
          const stored = await commands.changePostProcessBaseUrlSetting(providerId, url);
          if (stored.status === "error") {
            console.error("Failed to persist base URL:", stored.error);
            return;
          }
          const reset = await commands.changePostProcessModelSetting(providerId, "");
          if (reset.status === "error") {
            console.error("Failed to reset model setting:", reset.error);
            return;
          }
          setOptions(providerId, []);
          await get().refreshSettings();
        } catch (e) {
          console.error("Failed to update post-process base URL:", e);
        } finally {
          setUpdating(key, false);
        }
      },

      fetchPostProcessModels: async (providerId) => {
        const key = `post_process_models_fetch:${providerId}`;
        setUpdating(key, true);
        try {
          const r = await commands.fetchPostProcessModels(providerId);
          if (r.status === "ok") {
            setOptions(providerId, r.data);
            return r.data;
          }
          console.error("Failed to fetch models:", r.error);
        } catch (e) {
          console.error("Failed to fetch models:", failureText(e));
        } finally {
          setUpdating(key, false);
        }
        return [];
      },

      setPostProcessModelOptions: setOptions,
    };
  }),
);

// What the settings sections use; starts the first read when nothing is loaded yet.
export function useSettings() {
  const s = useSettingsStore();
  useEffect(() => {
    if (s.isLoading) startInitialLoad();
  }, [s.isLoading]);
  return {
    settings: s.settings,
    isLoading: s.isLoading,
    isUpdating: s.isUpdatingKey,
    audioDevices: s.audioDevices,
    outputDevices: s.outputDevices,
    audioFeedbackEnabled: s.settings?.audio_feedback === true,
    postProcessModelOptions: s.postProcessModelOptions,
    updateSetting: s.updateSetting,
    resetSetting: s.resetSetting,
    refreshSettings: s.refreshSettings,
    refreshAudioDevices: s.refreshAudioDevices,
    refreshOutputDevices: s.refreshOutputDevices,
    updateBinding: s.updateBinding,
    resetBinding: s.resetBinding,
    getSetting: s.getSetting,
    setPostProcessProvider: s.setPostProcessProvider,
    updatePostProcessBaseUrl: s.updatePostProcessBaseUrl,
    updatePostProcessApiKey: s.updatePostProcessApiKey,
    updatePostProcessModel: s.updatePostProcessModel,
    updatePostProcessStructuredOutput: s.updatePostProcessStructuredOutput,
    fetchPostProcessModels: s.fetchPostProcessModels,
  };
}

// Rows that mount together share one read; the reads are idempotent anyway.
let initialLoad: Promise<void> | null = null;
function startInitialLoad() {
  if (initialLoad) return;
  initialLoad = useSettingsStore
    .getState()
    .initialize()
    .finally(() => {
      initialLoad = null;
    });
}
