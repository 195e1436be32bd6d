import { describe, expect, it } from "vitest";
import type { AppSettings } from "../../../stores/settingsStore";
import { fetchesOnChoice, promptUpdatable, providerState } from "./providerState";

const settings = (over: Partial<AppSettings> = {}): AppSettings => ({
  bindings: {},
  post_process_provider_id: "openai",
  post_process_providers: [
    { id: "openai", label: "OpenAI", base_url: "https://api.openai.example/v1", allow_base_url_edit: false },
    { id: "custom", label: "Custom", base_url: "", allow_base_url_edit: true },
  ],
  post_process_api_keys: { openai: "********" },
  post_process_models: { openai: "gpt-mini" },
  ...over,
});

describe("post-processing provider state", () => {
  it("offers the fetched names trimmed, without empties and repeats, then the stored model", () => {
    const s = providerState(settings(), { openai: [" a ", "", "b", "a", "  "] });
    expect(s.modelOptions).toEqual(["a", "b", "gpt-mini"]);
    expect(s.apiKey).toBe("********");
    expect(providerState(settings(), { openai: ["gpt-mini", "b"] }).modelOptions).toEqual(["gpt-mini", "b"]);
  });

  it("falls back to the first provider, then to openai", () => {
    expect(providerState(settings({ post_process_provider_id: "gone" }), {}).provider?.id).toBe("openai");
    expect(providerState(settings({ post_process_provider_id: null }), {}).providerId).toBe("openai");
    const none = providerState({ bindings: {} }, {});
    expect([none.providerId, none.provider, none.baseUrl, none.model]).toEqual(["openai", undefined, "", ""]);
  });

  it.each([
    ["openai", settings(), true],
    ["openai", settings({ post_process_api_keys: { openai: "  " } }), false],
    ["custom", settings(), false],
    [
      "custom",
      settings({
        post_process_providers: [{ id: "custom", label: "Custom", base_url: "http://localhost:8080/v1", allow_base_url_edit: true }],
      }),
      true,
    ],
    ["apple_intelligence", settings(), false],
  ] as const)("choosing %s fetches models: %s", (id, s, fetches) => expect(fetchesOnChoice(id, s)).toBe(fetches));

  it.each([
    ["Polish", "Fix ${output}", { name: "Polish", prompt: "Fix ${output}" }, false],
    ["  Polish ", "Fix ${output}  ", { name: "Polish", prompt: "Fix ${output}" }, false],
    ["Polish 2", "Fix ${output}", { name: "Polish", prompt: "Fix ${output}" }, true],
    ["Polish", "Fix it: ${output}", { name: "Polish", prompt: "Fix ${output}" }, true],
    ["", "Fix", { name: "Polish", prompt: "Fix" }, false],
    ["Polish", "Fix", undefined, false],
  ] as const)("label %j and text %j can be updated over %j: %s", (name, text, stored, ok) =>
    expect(promptUpdatable(name, text, stored)).toBe(ok),
  );
});
