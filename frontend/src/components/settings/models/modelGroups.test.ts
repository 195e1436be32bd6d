import { describe, expect, it } from "vitest";
import type { ModelInfo } from "../../../stores/modelStore";
import { filterByLanguage, groupModels, modelStatus, type ModelView } from "./modelGroups";

const model = (id: string, extra: Partial<ModelInfo> = {}): ModelInfo => ({
  id,
  name: id,
  description: "",
  is_downloaded: false,
  is_downloading: false,
  ...extra,
});

const view = (over: Partial<ModelView> = {}): ModelView => ({
  currentModel: "",
  downloadingModels: new Set(),
  extractingModels: new Set(),
  switchingTo: null,
  ...over,
});

describe("models section", () => {
  it("takes the status by the first test that holds", () => {
    const m = model("a", { is_downloaded: true });
    const all = view({ currentModel: "a", switchingTo: "a", downloadingModels: new Set(["a"]), extractingModels: new Set(["a"]) });
    expect(modelStatus(m, all)).toBe("extracting");
    expect(modelStatus(m, { ...all, extractingModels: new Set() })).toBe("downloading");
    expect(modelStatus(m, view({ currentModel: "a", switchingTo: "a" }))).toBe("switching");
    expect(modelStatus(m, view({ currentModel: "a" }))).toBe("active");
    expect(modelStatus(m, view())).toBe("available");
    expect(modelStatus(model("b"), view())).toBe("downloadable");
  });

  it("puts the selected model first, then built-in, then custom models, and the rest to download", () => {
    const models = [
      model("c1", { is_custom: true }),
      model("b1", { is_downloaded: true }),
      model("d1"),
      model("c2", { is_custom: true, is_downloaded: true }),
      model("d2"),
      model("b2", { is_downloaded: true }),
    ];
    const g = groupModels(models, view({ currentModel: "c2", downloadingModels: new Set(["d2"]) }));
    expect(g.downloaded.map((m) => m.id)).toEqual(["c2", "b1", "d2", "b2", "c1"]);
    expect(g.available.map((m) => m.id)).toEqual(["d1"]);
  });

  it("filters by a supported language and keeps all for the 'all' filter", () => {
    const models = [model("a", { supported_languages: ["en", "de"] }), model("b", { supported_languages: ["de"] }), model("c")];
    expect(filterByLanguage(models, "all")).toHaveLength(3);
    expect(filterByLanguage(models, "en").map((m) => m.id)).toEqual(["a"]);
    expect(filterByLanguage(models, "xx")).toEqual([]);
  });
});
