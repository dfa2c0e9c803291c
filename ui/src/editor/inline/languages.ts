// The 21 language modes of inline code blocks. JavaScript (with its TypeScript and JSX
// dialects), CSS, HTML and Markdown are bundled; the others are fetched as their own chunks on
// first use, loaded once and shared by every widget.
import { HighlightStyle, type Language } from "@codemirror/language";
import { tags as t } from "@lezer/highlight";
import { javascriptLanguage, jsxLanguage, tsxLanguage, typescriptLanguage } from "@codemirror/lang-javascript";
import { cssLanguage } from "@codemirror/lang-css";
import { htmlLanguage } from "@codemirror/lang-html";
import { markdownLanguage } from "@codemirror/lang-markdown";

export const LANGUAGES = [
  "javascript",
  "typescript",
  "jsx",
  "tsx",
  "python",
  "json",
  "css",
  "html",
  "sql",
  "xml",
  "yaml",
  "php",
  "cpp",
  "c",
  "java",
  "rust",
  "go",
  "wast",
  "markdown",
  "text",
  "plain",
] as const;

export type LanguageName = (typeof LANGUAGES)[number];
export const DEFAULT_LANGUAGE: LanguageName = "javascript";

export function isLanguage(name: unknown): name is LanguageName {
  return typeof name === "string" && (LANGUAGES as readonly string[]).includes(name);
}

// The stored language as shown: an unknown or missing one is shown as JavaScript.
export function shownLanguage(stored: unknown): LanguageName {
  return isLanguage(stored) ? stored : DEFAULT_LANGUAGE;
}

const bundled: Partial<Record<LanguageName, Language>> = {
  javascript: javascriptLanguage,
  typescript: typescriptLanguage,
  jsx: jsxLanguage,
  tsx: tsxLanguage,
  css: cssLanguage,
  html: htmlLanguage,
  markdown: markdownLanguage,
};

// Each import() below becomes a chunk of its own.
const fetchers: Partial<Record<LanguageName, () => Promise<Language>>> = {
  python: () => import("@codemirror/lang-python").then((m) => m.pythonLanguage),
  json: () => import("@codemirror/lang-json").then((m) => m.jsonLanguage),
  sql: () => import("@codemirror/lang-sql").then((m) => m.StandardSQL.language),
  xml: () => import("@codemirror/lang-xml").then((m) => m.xmlLanguage),
  yaml: () => import("@codemirror/lang-yaml").then((m) => m.yamlLanguage),
  php: () => import("@codemirror/lang-php").then((m) => m.phpLanguage),
  cpp: () => import("@codemirror/lang-cpp").then((m) => m.cppLanguage),
  c: () => import("@codemirror/lang-cpp").then((m) => m.cppLanguage),
  java: () => import("@codemirror/lang-java").then((m) => m.javaLanguage),
  rust: () => import("@codemirror/lang-rust").then((m) => m.rustLanguage),
  go: () => import("@codemirror/lang-go").then((m) => m.goLanguage),
  wast: () => import("@codemirror/lang-wast").then((m) => m.wastLanguage),
};

// How each mode is obtained: bundled, fetched, or no highlighting at all.
export function languageSource(name: LanguageName): "bundled" | "fetched" | "none" {
  if (bundled[name]) return "bundled";
  return fetchers[name] ? "fetched" : "none";
}

const loading = new Map<LanguageName, Promise<Language | null>>();

// The mode's highlighting, or null for none. A failed fetch is logged and forgotten, so the
// next use tries again.
export function loadLanguage(
  name: LanguageName,
  fetch: (name: LanguageName) => Promise<Language> | undefined = (n) => fetchers[n]?.(),
): Promise<Language | null> {
  const ready = bundled[name];
  if (ready) return Promise.resolve(ready);
  if (!fetchers[name]) return Promise.resolve(null);
  const known = loading.get(name);
  if (known) return known;
  const started = fetch(name);
  if (!started) return Promise.resolve(null);
  const promise = started.catch((error: unknown) => {
    console.error(`Failed to load language ${name}:`, error);
    loading.delete(name);
    return null;
  });
  loading.set(name, promise);
  return promise;
}

export function forgetLoadedLanguages(): void {
  loading.clear();
}

function style(c: Record<string, string>): HighlightStyle {
  return HighlightStyle.define([
    { tag: t.keyword, color: c.keyword },
    { tag: [t.string, t.character], color: c.string },
    { tag: t.number, color: c.number },
    { tag: t.comment, color: c.comment, fontStyle: "italic" },
    { tag: [t.operator, t.typeName, t.className, t.escape], color: c.operator },
    { tag: [t.variableName, t.name], color: c.name },
    { tag: [t.function(t.variableName), t.function(t.propertyName), t.attributeName], color: c.func },
    { tag: [t.propertyName, t.tagName], color: c.keyword },
    { tag: [t.punctuation, t.bracket], color: c.punct },
    { tag: t.literal, color: c.number },
    { tag: [t.annotation, t.meta], color: c.comment },
    { tag: t.invalid, color: c.invalid, textDecoration: "underline" },
  ]);
}

export const lightCodeHighlight = style({
  keyword: "#8b4513",
  string: "#228b22",
  number: "#b8860b",
  comment: "#708090",
  operator: "#a0522d",
  name: "#2f4f4f",
  func: "#cd853f",
  punct: "#696969",
  invalid: "#dc143c",
});

export const darkCodeHighlight = style({
  keyword: "#f4a261",
  string: "#a8dadc",
  number: "#f1c40f",
  comment: "#95a5a6",
  operator: "#e76f51",
  name: "#e9c46a",
  func: "#2a9d8f",
  punct: "#bdc3c7",
  invalid: "#e74c3c",
});
