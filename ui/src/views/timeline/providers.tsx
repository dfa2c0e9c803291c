// The three providers of the root: language, theme and font size.
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { invoke } from "../../bridge";
import { chooseLanguage, i18n } from "../../i18n";
import {
  initialFontSize,
  initialThemeMode,
  resolveTheme,
  rootFontSize,
  type FontSize,
  type Theme,
  type ThemeMode,
} from "../../lib/appearance";
import { readStorage, writeStorage } from "../../stores/preferences";

const storage = {
  getItem: readStorage,
  setItem: writeStorage,
  removeItem: (key: string) => {
    try {
      localStorage.removeItem(key);
    } catch {
      // nothing to remove
    }
  },
};

interface LanguageValue {
  currentLanguage: string;
  changeLanguage: (code: string) => void;
  availableLanguages: { code: string; name: string }[];
}

const availableLanguages = [
  { code: "ko", name: "한국어" },
  { code: "en", name: "English" },
];

const LanguageContext = createContext<LanguageValue | null>(null);

export function LanguageProvider({ children }: { children: ReactNode }) {
  const [currentLanguage, setLanguage] = useState(() =>
    chooseLanguage(readStorage("language"), typeof navigator !== "undefined" ? navigator.language : null),
  );
  // Switched before the first draw, so no Korean flashes in an English window.
  if (i18n.language !== currentLanguage) void i18n.changeLanguage(currentLanguage);
  useEffect(() => {
    void i18n.changeLanguage(currentLanguage);
    writeStorage("language", currentLanguage);
  }, [currentLanguage]);
  const value = useMemo(
    () => ({ currentLanguage, changeLanguage: setLanguage, availableLanguages }),
    [currentLanguage],
  );
  return <LanguageContext.Provider value={value}>{children}</LanguageContext.Provider>;
}

interface ThemeValue {
  theme: Theme;
  themeMode: ThemeMode;
  setThemeMode: (mode: ThemeMode) => void;
}

const ThemeContext = createContext<ThemeValue | null>(null);
const darkQuery = () => window.matchMedia("(prefers-color-scheme: dark)");

function applyTheme(theme: Theme): void {
  document.documentElement.classList.toggle("dark", theme === "dark");
  invoke("update_titlebar_color", { isDark: theme === "dark" }).catch(() => {});
}

export function ThemeProvider({ children }: { children: ReactNode }) {
  const [themeMode, setMode] = useState<ThemeMode>(() => initialThemeMode(storage));
  const [theme, setTheme] = useState<Theme>(() => resolveTheme(themeMode, darkQuery().matches));

  useEffect(() => applyTheme(theme), [theme, themeMode]);

  useEffect(() => {
    const query = darkQuery();
    // In "auto" the page follows the system. A theme of the page's own is applied again, so the
    // window keeps the page's colours whatever the system changed.
    const onChange = () => (themeMode === "auto" ? setTheme(resolveTheme("auto", query.matches)) : applyTheme(theme));
    query.addEventListener("change", onChange);
    return () => query.removeEventListener("change", onChange);
  }, [themeMode, theme]);

  const setThemeMode = useCallback((mode: ThemeMode) => {
    writeStorage("themeMode", mode);
    setMode(mode);
    setTheme(resolveTheme(mode, darkQuery().matches));
  }, []);

  const value = useMemo(() => ({ theme, themeMode, setThemeMode }), [theme, themeMode, setThemeMode]);
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeValue {
  const v = useContext(ThemeContext);
  if (!v) throw new Error("useTheme must be used within a ThemeProvider");
  return v;
}

interface FontSizeValue {
  fontSize: FontSize;
  setFontSize: (size: FontSize) => void;
}

const FontSizeContext = createContext<FontSizeValue | null>(null);

export function FontSizeProvider({ children }: { children: ReactNode }) {
  const [fontSize, setFontSize] = useState<FontSize>(() => initialFontSize(readStorage("fontSize")));
  useEffect(() => {
    document.documentElement.style.fontSize = rootFontSize(fontSize);
    writeStorage("fontSize", fontSize);
  }, [fontSize]);
  const value = useMemo(() => ({ fontSize, setFontSize }), [fontSize]);
  return <FontSizeContext.Provider value={value}>{children}</FontSizeContext.Provider>;
}

export function useFontSize(): FontSizeValue {
  const v = useContext(FontSizeContext);
  if (!v) throw new Error("useFontSize must be used within a FontSizeProvider");
  return v;
}
