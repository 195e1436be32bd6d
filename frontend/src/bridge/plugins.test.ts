import { afterEach, describe, expect, it, vi } from "vitest";

// A stand-in for the bridge the back end injects: records calls and plays
// back events.
function installBridge(assetBase: string | null) {
  const listeners = new Map<string, (e: { event: string; id: number; payload: unknown }) => void>();
  const calls: [string, unknown][] = [];
  (globalThis as unknown as { window: unknown }).window = {
    __VELLACOR__: {
      label: "main",
      osType: "linux",
      assetBase,
      invoke: async (cmd: string, args: unknown) => {
        calls.push([cmd, args]);
        return null;
      },
      listen: async (event: string, handler: (e: { event: string; id: number; payload: unknown }) => void) => {
        listeners.set(event, handler);
        return () => listeners.delete(event);
      },
    },
  };
  return { calls, listeners };
}

afterEach(() => {
  delete (globalThis as unknown as { window?: unknown }).window;
  vi.resetModules();
});

describe("convertFileSrc", () => {
  it("names the window's media server, the path encoded as one segment", async () => {
    installBridge("http://127.0.0.1:4000/abcd");
    const { convertFileSrc } = await import("./core");
    expect(convertFileSrc("/home/u/rec one.wav")).toBe("http://127.0.0.1:4000/abcd/%2Fhome%2Fu%2Frec%20one.wav");
  });
  it("falls back to the asset scheme when nothing serves media", async () => {
    installBridge(null);
    const { convertFileSrc } = await import("./core");
    expect(convertFileSrc("/a/b.wav")).toBe("asset://localhost/%2Fa%2Fb.wav");
    expect(convertFileSrc("/a/b.wav", "other")).toBe("other://localhost/%2Fa%2Fb.wav");
  });
});

describe("currentWindow.onDragDropEvent", () => {
  it("turns the four drag events into one handler's typed payloads, and unlistens all", async () => {
    const { listeners } = installBridge(null);
    const { currentWindow } = await import("./plugins");
    const got: unknown[] = [];
    const off = await currentWindow.onDragDropEvent((e) => got.push(e.payload));
    expect([...listeners.keys()].sort()).toEqual([
      "vellacor://drag-drop",
      "vellacor://drag-enter",
      "vellacor://drag-leave",
      "vellacor://drag-over",
    ]);
    listeners.get("vellacor://drag-over")!({ event: "vellacor://drag-over", id: 1, payload: { paths: [], position: { x: 1, y: 2 } } });
    listeners.get("vellacor://drag-drop")!({ event: "vellacor://drag-drop", id: 2, payload: { paths: ["/x.mp3"], position: { x: 3, y: 4 } } });
    listeners.get("vellacor://drag-leave")!({ event: "vellacor://drag-leave", id: 3, payload: null });
    expect(got).toEqual([
      { type: "over", paths: [], position: { x: 1, y: 2 } },
      { type: "drop", paths: ["/x.mp3"], position: { x: 3, y: 4 } },
      { type: "leave", paths: [], position: { x: 0, y: 0 } },
    ]);
    off();
    expect(listeners.size).toBe(0);
  });
});
