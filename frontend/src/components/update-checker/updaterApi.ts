// The updater's module commands. The download's progress comes as the
// back-end event "update-download-progress" to the calling window while
// "download_and_install" runs.
import { invoke } from "../../bridge/core";
import { listen } from "../../bridge/event";
import type { DownloadEvent } from "./updateState";

export interface Update {
  currentVersion: string;
  version: string;
  date: string;
  body: string;
  // False when this copy cannot replace itself (not started from an AppImage).
  installable: boolean;
}

export const updater = {
  check: () => invoke<Update | null>("plugin:updater|check"),
  downloadAndInstall: async (onEvent: (e: DownloadEvent) => void) => {
    const unlisten = await listen<DownloadEvent>("update-download-progress", (e) => onEvent(e.payload));
    try {
      await invoke<void>("plugin:updater|download_and_install");
    } finally {
      unlisten();
    }
  },
};
