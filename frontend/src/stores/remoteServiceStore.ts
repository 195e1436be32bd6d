// Whether the build names a remote speech service. Without one the pages offer
// neither the server backend nor the chat panel; until the back end has
// answered nothing remote is offered either.
import { useEffect } from "react";
import { create } from "zustand";
import { commands } from "../generated/commands";

interface RemoteServiceState {
  configured: boolean;
  load: () => Promise<void>;
}

let asked: Promise<void> | null = null;

export const useRemoteServiceStore = create<RemoteServiceState>()((set) => ({
  configured: false,
  load: () =>
    (asked ??= commands
      .isRemoteServiceConfigured()
      .then((configured) => set({ configured: configured === true }))
      .catch((e) => console.error("Failed to learn whether a remote service is configured:", e))),
}));

export function useRemoteServiceConfigured(): boolean {
  const configured = useRemoteServiceStore((s) => s.configured);
  useEffect(() => void useRemoteServiceStore.getState().load(), []);
  return configured;
}
