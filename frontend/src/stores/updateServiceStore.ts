// Whether the build names an update host. Without one the pages neither look
// for updates nor show the update checker or its setting; until the back end
// has answered nothing is shown either.
import { useEffect } from "react";
import { create } from "zustand";
import { commands } from "../generated/commands";

interface UpdateServiceState {
  configured: boolean;
  load: () => Promise<void>;
}

let asked: Promise<void> | null = null;

export const useUpdateServiceStore = create<UpdateServiceState>()((set) => ({
  configured: false,
  load: () =>
    (asked ??= commands
      .isUpdateServiceConfigured()
      .then((configured) => set({ configured: configured === true }))
      .catch((e) => console.error("Failed to learn whether an update service is configured:", e))),
}));

export function useUpdateServiceConfigured(): boolean {
  const configured = useUpdateServiceStore((s) => s.configured);
  useEffect(() => void useUpdateServiceStore.getState().load(), []);
  return configured;
}
