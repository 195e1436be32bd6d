// Screens and hooks that other parts of the page provide (settings sections,
// the meeting view, the file-transcription page), found by their exported
// names so that the shell does not break while one of them is not there yet.
// A name that nobody exports yet resolves to nothing and the caller draws its
// stand-in.
const modules: Record<string, Record<string, unknown>> = import.meta.glob(
  [
    "../components/settings/**/*.{ts,tsx}",
    "../components/meeting/*.{ts,tsx}",
    "../pages/FileTranscription.tsx",
    "!../**/*.test.{ts,tsx}",
  ],
  { eager: true },
);

export function provided<T>(name: string): T | undefined {
  for (const mod of Object.values(modules)) {
    if (name in mod) return mod[name] as T;
    if (mod.default && (mod.default as { name?: string }).name === name) return mod.default as T;
  }
  return undefined;
}
