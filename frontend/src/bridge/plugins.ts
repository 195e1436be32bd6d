// The framework modules' page interfaces the pages use. Each one is one
// module command; the back end admits it per window.
import { bridge, invoke } from "./core";
import { listen, type UnlistenFn } from "./event";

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

export interface FileInfo {
  size: number;
  isFile: boolean;
  isDirectory: boolean;
  isSymlink: boolean;
  mtime: number | null; // Unix milliseconds
  readonly: boolean;
}

// Only files below the application's data directory and the files the user
// chose in the dialog or dropped on this window are served.
export const fs = {
  stat: (path: string) => invoke<FileInfo>("plugin:fs|stat", { path }),
  readFile: (path: string) => invoke<number[]>("plugin:fs|read_file", { path }),
};

export const deepLink = {
  getCurrent: () => invoke<string[] | null>("plugin:deep-link|get_current"),
  // Each later opening of a vellacor:// link, with its URLs.
  onOpenUrl: (handler: (urls: string[]) => void): Promise<UnlistenFn> =>
    listen<string[]>("deep-link://new-url", (e) => handler(e.payload)),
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

export interface PhysicalPosition {
  x: number;
  y: number;
}
export interface PhysicalSize {
  width: number;
  height: number;
}

// Files dragged from another application onto this window: "enter" and "over"
// while they hover, "drop" with their paths (readable by this window from
// then on), "leave" when the drag goes away.
export type DragDropEvent =
  | { type: "enter"; paths: string[]; position: PhysicalPosition }
  | { type: "over"; paths: string[]; position: PhysicalPosition }
  | { type: "drop"; paths: string[]; position: PhysicalPosition }
  | { type: "leave"; paths: string[]; position: PhysicalPosition };

const dragEvents = {
  enter: "vellacor://drag-enter",
  over: "vellacor://drag-over",
  drop: "vellacor://drag-drop",
  leave: "vellacor://drag-leave",
} as const;

// The window that shows this page. Events without a target reach only this
// window's listeners (and those for every window).
export const currentWindow = {
  innerPosition: () => invoke<PhysicalPosition>("plugin:window|inner_position"),
  innerSize: () => invoke<PhysicalSize>("plugin:window|inner_size"),
  scaleFactor: () => invoke<number>("plugin:window|scale_factor"),
  // Call from a mousedown handler: the window follows the pointer until the
  // button is released. The bridge's own path starts at once, without
  // waiting behind the page's other calls.
  startDragging: async (): Promise<void> => {
    const b = bridge() as unknown as { startDragging?: () => void };
    if (typeof b.startDragging === "function") b.startDragging();
    else await invoke<void>("plugin:window|start_dragging");
  },
  onMoved: (handler: (position: PhysicalPosition) => void): Promise<UnlistenFn> =>
    listen<PhysicalPosition>("vellacor://window-moved", (e) => handler(e.payload)),
  onResized: (handler: (size: PhysicalSize) => void): Promise<UnlistenFn> =>
    listen<PhysicalSize>("vellacor://window-resized", (e) => handler(e.payload)),
  onDragDropEvent: async (handler: (event: { payload: DragDropEvent }) => void): Promise<UnlistenFn> => {
    const unlisteners = await Promise.all(
      (Object.keys(dragEvents) as (keyof typeof dragEvents)[]).map((type) =>
        listen<{ paths?: string[]; position?: PhysicalPosition }>(dragEvents[type], (e) =>
          handler({
            payload: {
              type,
              paths: e.payload?.paths ?? [],
              position: e.payload?.position ?? { x: 0, y: 0 },
            } as DragDropEvent,
          }),
        ),
      ),
    );
    return () => unlisteners.forEach((u) => u());
  },
};
