import { beforeEach, describe, expect, it, vi } from "vitest";

const answers: Record<string, unknown> = {};
const sent: { name: string; args: unknown[] }[] = [];
vi.mock("../generated/commands", () => ({
  commands: new Proxy(
    {},
    {
      get: (_t, name: string) =>
        async (...args: unknown[]) => {
          sent.push({ name, args });
          const a = answers[name];
          if (a instanceof Error) throw a;
          return a ?? { status: "ok", data: null };
        },
    },
  ),
}));
const handlers = new Map<string, (e: { payload: unknown }) => void>();
vi.mock("../bridge/event", () => ({
  listen: async (event: string, h: (e: { payload: unknown }) => void) => {
    handlers.set(event, h);
    return () => handlers.delete(event);
  },
}));

const { useModelStore, nextDownloadStats, clock } = await import("./modelStore");
const store = () => useModelStore.getState();
const emit = (event: string, payload: unknown) => handlers.get(event)!({ payload });
const model = (id: string, extra: Record<string, unknown> = {}) => ({
  id, name: id, description: "", is_downloaded: false, is_downloading: false, ...extra,
});
const flush = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => {
  for (const k of Object.keys(answers)) delete answers[k];
  sent.length = 0;
  vi.spyOn(console, "error").mockImplementation(() => {});
});

describe("download speed estimate", () => {
  const MB = 1048576;
  it("starts at 0 with the first report", () => {
    expect(nextDownloadStats(undefined, 5 * MB, 1000)).toEqual({ startTime: 1000, lastUpdate: 1000, totalDownloaded: 5 * MB, speed: 0 });
  });
  it.each([
    // previous speed, bytes since, ms since, new speed
    [0, 2 * MB, 1000, 2],
    [4, 2 * MB, 1000, 0.8 * 4 + 0.2 * 2],
    [4, 0, 1000, 3.2],
  ])("from %s MB/s with %s bytes in %s ms gives %s MB/s", (speed, bytes, ms, expected) => {
    const prev = { startTime: 0, lastUpdate: 1000, totalDownloaded: 10 * MB, speed };
    const next = nextDownloadStats(prev, 10 * MB + bytes, 1000 + ms);
    expect(next.speed).toBeCloseTo(expected);
    expect(next).toMatchObject({ startTime: 0, lastUpdate: 1000 + ms, totalDownloaded: 10 * MB + bytes });
  });
  it("ignores reports within half a second and never goes below 0", () => {
    const prev = { startTime: 0, lastUpdate: 1000, totalDownloaded: 10 * MB, speed: 3 };
    expect(nextDownloadStats(prev, 20 * MB, 1300)).toBe(prev);
    expect(nextDownloadStats(prev, 20 * MB, 1500)).toBe(prev);
    const restarted = nextDownloadStats({ ...prev, speed: 0 }, 1 * MB, 2000);
    expect(restarted.speed).toBe(0);
  });
});

describe("model store", () => {
  it("follows downloads from the catalogue and the events", async () => {
    answers.getAvailableModels = { status: "ok", data: [model("a", { is_downloading: true }), model("b")] };
    answers.getCurrentModel = { status: "ok", data: "b" };
    await store().initialize();
    expect(store()).toMatchObject({ initialized: true, loading: false, currentModel: "b" });
    expect([...store().downloadingModels]).toEqual(["a"]);

    let now = 10_000;
    clock.now = () => now;
    emit("model-download-progress", { model_id: "a", downloaded: 0, total: 4 * 1048576, percentage: 0 });
    now += 300;
    emit("model-download-progress", { model_id: "a", downloaded: 1048576, total: 4 * 1048576, percentage: 25 });
    expect(store().downloadStats.get("a")?.speed).toBe(0);
    expect(store().downloadProgress.get("a")?.percentage).toBe(25);
    now += 700;
    emit("model-download-progress", { model_id: "a", downloaded: 2 * 1048576, total: 4 * 1048576, percentage: 50 });
    expect(store().downloadStats.get("a")?.speed).toBeCloseTo(2);

    // The catalogue no longer marks it, but its progress keeps it listed.
    answers.getAvailableModels = { status: "ok", data: [model("a"), model("b")] };
    await store().loadModels();
    expect(store().downloadingModels.has("a")).toBe(true);

    emit("model-extraction-started", "a");
    expect(store().extractingModels.has("a")).toBe(true);
    emit("model-download-complete", "a");
    emit("model-extraction-failed", { model_id: "a", error: "bad archive" });
    await flush();
    expect(store().downloadingModels.has("a")).toBe(false);
    expect(store().downloadProgress.has("a")).toBe(false);
    expect(store().downloadStats.has("a")).toBe(false);
    expect(store().extractingModels.has("a")).toBe(false);

    const before = sent.length;
    await store().initialize();
    expect(sent.length).toBe(before);
  });

  it.each([
    ["an error answer", { status: "error", error: "disk full" }],
    ["a failed call", new Error("bridge gone")],
  ])("a download that fails to start is no longer listed (%s)", async (_what, answer) => {
    answers.downloadModel = answer;
    expect(await store().downloadModel("c")).toBe(false);
    expect(store().downloadingModels.has("c")).toBe(false);
  });

  it("answers the outcome of select, cancel and delete", async () => {
    answers.setActiveModel = { status: "error", error: "not downloaded" };
    useModelStore.setState({ currentModel: "b" });
    expect(await store().selectModel("x")).toBe(false);
    expect(store().currentModel).toBe("b");
    answers.setActiveModel = { status: "ok", data: null };
    expect(await store().selectModel("x")).toBe(true);
    expect(store().currentModel).toBe("x");

    await store().downloadModel("d");
    answers.cancelDownload = { status: "error", error: "no such download" };
    expect(await store().cancelDownload("d")).toBe(false);
    expect(store().downloadingModels.has("d")).toBe(true);
    answers.cancelDownload = { status: "ok", data: null };
    expect(await store().cancelDownload("d")).toBe(true);
    expect(store().downloadingModels.has("d")).toBe(false);

    answers.deleteModel = { status: "error", error: "in use" };
    expect(await store().deleteModel("x")).toBe(false);
  });

  it("keeps a failed download's reason for its card until it is tried again", async () => {
    answers.downloadModel = { status: "error", error: "Failed to download model: HTTP 404 Not Found" };
    expect(await store().downloadModel("q5")).toBe(false);
    expect(store().downloadErrors.get("q5")).toBe("Failed to download model: HTTP 404 Not Found");
    expect(store().downloadingModels.has("q5")).toBe(false);
    expect(store().downloadProgress.has("q5")).toBe(false);

    answers.downloadModel = { status: "ok", data: null };
    const retry = store().downloadModel("q5");
    expect(store().downloadErrors.has("q5")).toBe(false);
    expect(await retry).toBe(true);

    answers.downloadModel = new Error("bridge gone");
    expect(await store().downloadModel("q8")).toBe(false);
    expect(store().downloadErrors.get("q8")).toBe("Error: bridge gone");
  });

  it("keeps the old catalogue when the read fails", async () => {
    answers.getAvailableModels = { status: "ok", data: [model("a")] };
    await store().loadModels();
    answers.getAvailableModels = { status: "error", error: "io" };
    await store().loadModels();
    expect(store().models.map((m) => m.id)).toEqual(["a"]);
    expect(store().loading).toBe(false);
  });
});
