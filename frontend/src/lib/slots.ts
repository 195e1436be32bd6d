// Screens and hooks that other parts of the page provide, found by their
// exported names so that a caller does not break while one of them is not
// there yet: a name that nobody exports resolves to nothing and the caller
// draws its stand-in. The main view's parts come with the page's own script;
// the settings sections only with the settings page, whose chunk loads after
// the first screen (see settingsSlots.ts).
type Modules = Record<string, Record<string, unknown>>;

export function lookup<T>(modules: Modules, name: string): T | undefined {
  for (const mod of Object.values(modules)) {
    if (name in mod) return mod[name] as T;
    if (mod.default && (mod.default as { name?: string }).name === name) return mod.default as T;
  }
  return undefined;
}

const mainView: Modules = import.meta.glob(["../components/meeting/*.{ts,tsx}", "!../**/*.test.{ts,tsx}"], {
  eager: true,
});

export function provided<T>(name: string): T | undefined {
  return lookup<T>(mainView, name);
}
