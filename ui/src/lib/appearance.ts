// Theme and font-size rules of the window, over a small storage interface so they can be
// tested without a page.

export type ThemeMode = "auto" | "light" | "dark";
export type Theme = "light" | "dark";
export type FontSize = "small" | "medium" | "large";

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

// The stored mode; the older "theme" key is carried over once when "themeMode" is absent.
export function initialThemeMode(store: KeyValueStore): ThemeMode {
  const mode = store.getItem("themeMode");
  if (mode === "auto" || mode === "light" || mode === "dark") return mode;
  if (mode === null) {
    const legacy = store.getItem("theme");
    if (legacy === "light" || legacy === "dark") {
      store.setItem("themeMode", legacy);
      store.removeItem("theme");
      return legacy;
    }
  }
  return "auto";
}

export function resolveTheme(mode: ThemeMode, systemPrefersDark: boolean): Theme {
  if (mode === "light" || mode === "dark") return mode;
  return systemPrefersDark ? "dark" : "light";
}

export function initialFontSize(stored: string | null): FontSize {
  return stored === "small" || stored === "large" || stored === "medium" ? stored : "medium";
}

export function rootFontSize(size: string): string {
  return size === "small" ? "15px" : size === "large" ? "19px" : "17px";
}
