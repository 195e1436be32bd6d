// The settings sections and their rows, by exported name (see slots.ts).
// Imported by the settings page alone, so that they load with its chunk.
import { lookup } from "./slots";

const sections: Record<string, Record<string, unknown>> = import.meta.glob(
  ["../components/settings/**/*.{ts,tsx}", "!../**/*.test.{ts,tsx}"],
  { eager: true },
);

export function providedSetting<T>(name: string): T | undefined {
  return lookup<T>(sections, name);
}
