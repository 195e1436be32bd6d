// The main page's colour theme: stored choice, resolution of "system", and
// the document's data-theme attribute.
import { useEffect, useState } from "react";

export const THEMES = [
  "system", "light", "dark", "cupcake", "bumblebee", "emerald", "corporate", "retro", "valentine",
  "garden", "winter", "nord", "sunset", "dracula", "night", "coffee", "silk", "caramellatte",
] as const;
export type Theme = (typeof THEMES)[number];
export type ResolvedTheme = Exclude<Theme, "system">;

export const THEME_STORAGE_KEY = "vellacor-theme";
export const THEME_CHANGE_EVENT = "vellacor:theme-change";
const DARK_FAMILY: ReadonlySet<string> = new Set(["dark", "sunset", "dracula", "night", "coffee"]);

export function isTheme(value: unknown): value is Theme {
  return typeof value === "string" && (THEMES as readonly string[]).includes(value);
}

export function parseStoredTheme(value: string | null): Theme {
  return isTheme(value) ? value : "system";
}

export function resolveTheme(theme: Theme, prefersDark: boolean): ResolvedTheme {
  if (theme === "system") return prefersDark ? "dark" : "light";
  return theme;
}

export function isDarkTheme(theme: ResolvedTheme): boolean {
  return DARK_FAMILY.has(theme);
}

const darkQuery = () => window.matchMedia("(prefers-color-scheme: dark)");

function readStored(): Theme {
  try {
    return parseStoredTheme(localStorage.getItem(THEME_STORAGE_KEY));
  } catch {
    return "system";
  }
}

export function applyTheme(resolved: ResolvedTheme, root: HTMLElement = document.documentElement): void {
  root.setAttribute("data-theme", resolved);
  root.style.colorScheme = isDarkTheme(resolved) ? "dark" : "light";
}

export function chooseTheme(theme: Theme): void {
  try {
    localStorage.setItem(THEME_STORAGE_KEY, theme);
  } catch (e) {
    console.error("Failed to store the theme:", e);
  }
  window.dispatchEvent(new CustomEvent(THEME_CHANGE_EVENT, { detail: theme }));
}

// Applies the theme on the first render and follows later choices and the
// system's light/dark preference.
export function useTheme(): { theme: Theme; resolved: ResolvedTheme } {
  const [theme, setTheme] = useState<Theme>(readStored);
  const [prefersDark, setPrefersDark] = useState(() => darkQuery().matches);
  const resolved = resolveTheme(theme, prefersDark);
  // Before paint: no flash of the wrong theme.
  if (document.documentElement.getAttribute("data-theme") !== resolved) applyTheme(resolved);

  useEffect(() => {
    const query = darkQuery();
    const onScheme = () => {
      setTheme(readStored());
      setPrefersDark(query.matches);
    };
    const onChoice = (e: Event) => {
      const value = (e as CustomEvent).detail;
      if (isTheme(value)) setTheme(value);
    };
    query.addEventListener("change", onScheme);
    window.addEventListener(THEME_CHANGE_EVENT, onChoice);
    return () => {
      query.removeEventListener("change", onScheme);
      window.removeEventListener(THEME_CHANGE_EVENT, onChoice);
    };
  }, []);

  useEffect(() => applyTheme(resolved), [resolved]);
  return { theme, resolved };
}
