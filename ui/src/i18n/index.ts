// The translation layer: English and Korean, one namespace. Placeholders are filled as they
// are; React escapes text when it draws it, and no translated text is ever drawn as HTML.
import i18next from "i18next";
import { initReactI18next } from "react-i18next";
import { en } from "./en";
import { ko } from "./ko";

export const i18n = i18next.createInstance();

void i18n.use(initReactI18next).init({
  resources: { en: { translation: en }, ko: { translation: ko } },
  lng: "ko",
  fallbackLng: "en",
  interpolation: { escapeValue: false },
  initAsync: false,
  returnNull: false,
});

export const t = (key: string, values?: Record<string, unknown>): string => i18n.t(key, values);

// The language rule: the stored choice, else the primary subtag of the web view's language
// ("ko-KR" when it reports none), else "ko".
export function chooseLanguage(stored: string | null | undefined, browserLanguage: string | null | undefined): string {
  if (stored) return stored;
  const primary = (browserLanguage || "ko-KR").split("-")[0];
  return primary || "ko";
}
