// The provider part of the post-processing section, derived from the settings.
import type { AppSettings, PostProcessProvider } from "../../../stores/settingsStore";

export interface ProviderState {
  providerId: string;
  provider: PostProcessProvider | undefined;
  isAppleIntelligence: boolean;
  isCustom: boolean;
  baseUrl: string;
  apiKey: string;
  model: string;
  modelOptions: string[];
}

export function providerState(settings: AppSettings | null, options: Record<string, string[]>): ProviderState {
  const providers = settings?.post_process_providers ?? [];
  const providerId = settings?.post_process_provider_id || providers[0]?.id || "openai";
  const provider = providers.find((p) => p.id === providerId) ?? providers[0];
  const id = provider?.id ?? providerId;
  const model = settings?.post_process_models?.[id] ?? "";
  const fetched: string[] = [];
  for (const name of options[id] ?? []) {
    const trimmed = name.trim();
    if (trimmed && !fetched.includes(trimmed)) fetched.push(trimmed);
  }
  if (model && !fetched.includes(model)) fetched.push(model);
  return {
    providerId,
    provider,
    isAppleIntelligence: id === "apple_intelligence",
    isCustom: id === "custom",
    baseUrl: provider?.base_url ?? "",
    apiKey: settings?.post_process_api_keys?.[id] ?? "",
    model,
    modelOptions: fetched,
  };
}

// Whether choosing a provider should fetch its model list at once.
export function fetchesOnChoice(id: string, settings: AppSettings | null): boolean {
  if (id === "apple_intelligence") return false;
  if (id === "custom") {
    const p = settings?.post_process_providers?.find((x) => x.id === id);
    return (p?.base_url ?? "").trim() !== "";
  }
  return (settings?.post_process_api_keys?.[id] ?? "").trim() !== "";
}

// Whether the edited prompt differs from the stored one in a way worth storing.
export function promptUpdatable(name: string, text: string, stored: { name: string; prompt: string } | undefined): boolean {
  const n = name.trim();
  const p = text.trim();
  if (!n || !p || !stored) return false;
  return n !== stored.name || p !== stored.prompt.trim();
}
