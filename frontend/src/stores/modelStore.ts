// The model catalogue with the downloads and extractions in progress, kept
// current by the back end's model events.
import { create } from "zustand";
import { immer } from "zustand/middleware/immer";
import { enableMapSet } from "immer";
import { listen } from "../bridge/event";
import { commands } from "../generated/commands";

enableMapSet();

export interface ModelInfo {
  id: string;
  name: string;
  description: string;
  filename?: string;
  url?: string | null;
  size_mb?: number | null;
  is_downloaded: boolean;
  is_downloading: boolean;
  partial_size?: number;
  is_directory?: boolean;
  engine_type?: string;
  accuracy_score?: number;
  speed_score?: number;
  supports_translation?: boolean;
  is_recommended?: boolean;
  supported_languages?: string[];
  is_custom?: boolean;
  [field: string]: unknown;
}

export interface DownloadProgress {
  model_id: string;
  downloaded: number;
  total: number;
  percentage: number;
}

export interface DownloadStats {
  startTime: number;
  lastUpdate: number;
  totalDownloaded: number;
  speed: number; // MB/s
}

const MB = 1048576;
const MIN_INTERVAL_MS = 500;

// The smoothed speed estimate after one progress report at `now` (ms).
export function nextDownloadStats(prev: DownloadStats | undefined, downloaded: number, now: number): DownloadStats {
  if (!prev) return { startTime: now, lastUpdate: now, totalDownloaded: downloaded, speed: 0 };
  const elapsed = (now - prev.lastUpdate) / 1000;
  if (elapsed * 1000 <= MIN_INTERVAL_MS) return prev;
  const momentary = Math.max(0, (downloaded - prev.totalDownloaded) / MB / elapsed);
  const speed = prev.speed > 0 ? 0.8 * prev.speed + 0.2 * momentary : momentary;
  return { startTime: prev.startTime, lastUpdate: now, totalDownloaded: downloaded, speed: Math.max(0, speed) };
}

interface ModelState {
  models: ModelInfo[];
  currentModel: string;
  downloadingModels: Set<string>;
  extractingModels: Set<string>;
  downloadProgress: Map<string, DownloadProgress>;
  downloadStats: Map<string, DownloadStats>;
  // Why the last download (or unpacking) of a model failed, until it is tried again.
  downloadErrors: Map<string, string>;
  loading: boolean;
  initialized: boolean;

  loadModels: () => Promise<void>;
  loadCurrentModel: () => Promise<void>;
  selectModel: (id: string) => Promise<boolean>;
  downloadModel: (id: string) => Promise<boolean>;
  cancelDownload: (id: string) => Promise<boolean>;
  deleteModel: (id: string) => Promise<boolean>;
  initialize: () => Promise<void>;
}

// Now, in milliseconds; replaceable so that tests can drive the clock.
export const clock = { now: () => Date.now() };

export const useModelStore = create<ModelState>()(
  immer((set, get) => {
    const forgetDownload = (id: string) =>
      set((s) => {
        s.downloadingModels.delete(id);
        s.downloadProgress.delete(id);
        s.downloadStats.delete(id);
      });
    const reload = async () => {
      await Promise.all([get().loadModels(), get().loadCurrentModel()]);
    };
    let subscribing: Promise<void> | null = null;

    return {
      models: [],
      currentModel: "",
      downloadingModels: new Set(),
      extractingModels: new Set(),
      downloadProgress: new Map(),
      downloadStats: new Map(),
      downloadErrors: new Map(),
      loading: true,
      initialized: false,

      loadModels: async () => {
        try {
          const r = await commands.getAvailableModels();
          if (r.status === "ok") {
            const list = r.data as unknown as ModelInfo[];
            set((s) => {
              s.models = list;
              const marked = new Set(list.filter((m) => m.is_downloading).map((m) => m.id));
              for (const id of marked) s.downloadingModels.add(id);
              for (const id of [...s.downloadingModels])
                if (!marked.has(id) && !s.downloadProgress.has(id)) s.downloadingModels.delete(id);
            });
          } else console.error("Failed to load models:", r.error);
        } catch (e) {
          console.error("Failed to load models:", e);
        } finally {
          set((s) => {
            s.loading = false;
          });
        }
      },

      loadCurrentModel: async () => {
        try {
          const r = await commands.getCurrentModel();
          if (r.status === "ok")
            set((s) => {
              s.currentModel = r.data;
            });
        } catch (e) {
          console.error("Failed to load current model:", e);
        }
      },

      selectModel: async (id) => {
        try {
          const r = await commands.setActiveModel(id);
          if (r.status !== "ok") return false;
          set((s) => {
            s.currentModel = id;
          });
          return true;
        } catch (e) {
          console.error("Failed to select model:", e);
          return false;
        }
      },

      downloadModel: async (id) => {
        set((s) => {
          s.downloadErrors.delete(id);
          s.downloadingModels.add(id);
          s.downloadProgress.set(id, { model_id: id, downloaded: 0, total: 0, percentage: 0 });
        });
        let reason: string;
        try {
          const r = await commands.downloadModel(id);
          if (r.status === "ok") return true;
          reason = String(r.error);
        } catch (e) {
          reason = String(e);
        }
        console.error("Failed to download model:", reason);
        forgetDownload(id);
        set((s) => {
          s.downloadErrors.set(id, reason);
        });
        // What was kept of the file (a resumable part) is the back end's to tell.
        void get().loadModels();
        return false;
      },

      cancelDownload: async (id) => {
        try {
          const r = await commands.cancelDownload(id);
          if (r.status !== "ok") return false;
        } catch (e) {
          console.error("Failed to cancel download:", e);
          return false;
        }
        forgetDownload(id);
        await get().loadModels();
        return true;
      },

      deleteModel: async (id) => {
        try {
          const r = await commands.deleteModel(id);
          if (r.status !== "ok") return false;
        } catch (e) {
          console.error("Failed to delete model:", e);
          return false;
        }
        await get().loadModels();
        await get().loadCurrentModel();
        return true;
      },

      initialize: async () => {
        if (get().initialized) return;
        // A second call while the first is under way waits for the same subscriptions.
        if (subscribing) return subscribing;
        subscribing = (async () => {
          await reload();
          await Promise.all([
            listen<DownloadProgress>("model-download-progress", ({ payload }) =>
              set((s) => {
                s.downloadProgress.set(payload.model_id, payload);
                const prev = s.downloadStats.get(payload.model_id);
                s.downloadStats.set(
                  payload.model_id,
                  nextDownloadStats(prev ? { ...prev } : undefined, payload.downloaded, clock.now()),
                );
              }),
            ),
            listen<string>("model-download-complete", ({ payload }) => {
              forgetDownload(payload);
              void get().loadModels();
            }),
            listen<string>("model-extraction-started", ({ payload }) =>
              set((s) => {
                s.extractingModels.add(payload);
              }),
            ),
            listen<string>("model-extraction-completed", ({ payload }) => {
              set((s) => {
                s.extractingModels.delete(payload);
              });
              void get().loadModels();
            }),
            listen<{ model_id: string; error: string }>("model-extraction-failed", ({ payload }) =>
              set((s) => {
                s.extractingModels.delete(payload.model_id);
                s.downloadErrors.set(payload.model_id, payload.error);
              }),
            ),
            listen<string>("model-download-cancelled", ({ payload }) => forgetDownload(payload)),
            listen("model-deleted", () => void reload()),
            listen("model-state-changed", () => void reload()),
          ]);
          set((s) => {
            s.initialized = true;
          });
        })().finally(() => {
          subscribing = null;
        });
        return subscribing;
      },
    };
  }),
);
