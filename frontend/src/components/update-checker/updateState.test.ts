import { describe, expect, it } from "vitest";
import { DownloadCounter, isClickable, padProgress, updateLabel, type UpdateView } from "./updateState";

const idle: UpdateView = { enabled: true, checking: false, updateAvailable: false, installing: false, progress: 0, showUpToDate: false };

describe("update checker label", () => {
  it.each([
    ["disabled wins over everything", { enabled: false, installing: true, progress: 50 }, "footer.updateCheckingDisabled", false],
    ["downloading", { installing: true, progress: 42 }, "footer.downloading", false],
    ["installing at 100", { installing: true, progress: 100 }, "footer.installing", false],
    ["preparing at 0", { installing: true, progress: 0 }, "footer.preparing", false],
    ["checking", { checking: true }, "footer.checkingUpdates", false],
    ["up to date after a manual check", { showUpToDate: true }, "footer.upToDate", false],
    ["up to date notice with an update found earlier", { showUpToDate: true, updateAvailable: true }, "footer.upToDate", true],
    ["update available", { updateAvailable: true }, "footer.updateAvailable", true],
    ["idle", {}, "footer.checkForUpdates", true],
  ])("%s", (_name, change, key, clickable) => {
    const v = { ...idle, ...change };
    expect(updateLabel(v).key).toBe(key);
    expect(isClickable(v)).toBe(clickable);
  });

  it("pads the percentage to three characters", () => {
    expect(padProgress(7)).toBe("  7");
    expect(padProgress(42)).toBe(" 42");
    expect(padProgress(99)).toBe(" 99");
    expect(updateLabel({ ...idle, installing: true, progress: 7 }).params).toEqual({ progress: "  7" });
  });
});

describe("download progress", () => {
  it("counts chunks against the announced length, never above 100", () => {
    const c = new DownloadCounter();
    expect(c.apply({ event: "Started", data: { contentLength: 1000 } })).toBe(0);
    expect(c.apply({ event: "Progress", data: { chunkLength: 70 } })).toBe(7);
    expect(c.apply({ event: "Progress", data: { chunkLength: 425 } })).toBe(50);
    expect(c.apply({ event: "Progress", data: { chunkLength: 5000 } })).toBe(100);
    expect(c.apply({ event: "Finished" })).toBe(100);
  });

  it("stays at 0 without a length and starts again on a new download", () => {
    const c = new DownloadCounter();
    c.apply({ event: "Started", data: {} });
    expect(c.apply({ event: "Progress", data: { chunkLength: 500 } })).toBe(0);
    c.apply({ event: "Started", data: { contentLength: 10 } });
    expect(c.received).toBe(0);
    expect(c.apply({ event: "Progress", data: { chunkLength: 5 } })).toBe(50);
  });
});
