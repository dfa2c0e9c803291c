// The block editor's markdown: CommonMark with the GitHub extensions (tables, task lists,
// strikethrough, autolinks) plus subscript, superscript and emoji short codes. Only headings,
// strong, emphasis and strikethrough are styled; every markup character stays visible.
import { markdown, commonmarkLanguage } from "@codemirror/lang-markdown";
import { HighlightStyle, syntaxHighlighting } from "@codemirror/language";
import { type Extension } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { Emoji, GFM, Subscript, Superscript } from "@lezer/markdown";
import { tags as t } from "@lezer/highlight";

const markdownExtensions = [GFM, Subscript, Superscript, Emoji];

export function blockMarkdown(): Extension {
  return markdown({ base: commonmarkLanguage, extensions: markdownExtensions });
}

const headings = [t.heading1, t.heading2, t.heading3, t.heading4, t.heading5, t.heading6];

export const markdownStyles: Extension = syntaxHighlighting(
  HighlightStyle.define([
    { tag: headings, fontWeight: "bold", textDecoration: "none" },
    { tag: t.strong, fontWeight: "bold" },
    { tag: t.emphasis, fontStyle: "italic" },
    { tag: t.strikethrough, textDecoration: "line-through" },
  ]),
  { fallback: true },
);

export const blockEditorTheme: Extension = EditorView.theme({
  "&": { backgroundColor: "transparent", color: "var(--editor-text)" },
  "&.cm-focused": { outline: "none" },
  ".cm-content": {
    fontFamily: "ui-monospace, SFMono-Regular, Menlo, Consolas, monospace",
    fontSize: "0.875rem",
    lineHeight: "1.625",
    padding: "0.625rem",
    wordBreak: "break-all",
    whiteSpace: "pre-wrap",
    caretColor: "var(--editor-caret)",
  },
  ".cm-line": { padding: "0" },
  ".cm-cursor, .cm-dropCursor": { borderLeftColor: "var(--editor-caret)", borderLeftWidth: "2px" },
  ".cm-selectionLayer .cm-selectionBackground": { background: "#e8e4dd" },
  ".dark & .cm-selectionLayer .cm-selectionBackground": { background: "#5a523c" },
  ".dark &.cm-focused .cm-selectionLayer .cm-selectionBackground": { background: "#6d6356" },
});
