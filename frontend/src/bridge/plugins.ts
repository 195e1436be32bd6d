// The framework modules' page interfaces the pages use. Each one is one
// module command; the back end admits it per window.
import { invoke } from "./core";

export const app = {
  getVersion: () => invoke<string>("plugin:app|version"),
};

export const opener = {
  openUrl: (url: string) => invoke<void>("plugin:opener|open_url", { url }),
  openPath: (path: string) => invoke<void>("plugin:opener|open_path", { path }),
};

export const process = {
  relaunch: () => invoke<void>("plugin:process|restart"),
};

export interface OpenDialogOptions {
  multiple?: boolean;
  directory?: boolean;
  filters?: { name: string; extensions: string[] }[];
  title?: string;
}
export const dialog = {
  open: (options: OpenDialogOptions = {}) => invoke<string | string[] | null>("plugin:dialog|open", { options }),
  ask: (message: string, options: { title?: string; kind?: "info" | "warning" | "error" } = {}) =>
    invoke<boolean>("plugin:dialog|ask", { message, ...options }),
};

export const fs = {
  stat: (path: string) => invoke<{ size: number; isFile: boolean; isDirectory: boolean }>("plugin:fs|stat", { path }),
  readFile: (path: string) => invoke<number[]>("plugin:fs|read_file", { path }),
};

export const deepLink = {
  getCurrent: () => invoke<string[] | null>("plugin:deep-link|get_current"),
};

export const updater = {
  check: () => invoke<unknown | null>("plugin:updater|check"),
};

export const permissions = {
  checkAccessibility: () => invoke<boolean>("plugin:macos-permissions|check_accessibility_permission"),
  requestAccessibility: () => invoke<void>("plugin:macos-permissions|request_accessibility_permission"),
  checkMicrophone: () => invoke<boolean>("plugin:macos-permissions|check_microphone_permission"),
  requestMicrophone: () => invoke<void>("plugin:macos-permissions|request_microphone_permission"),
};
