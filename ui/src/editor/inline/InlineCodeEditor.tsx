// The nested code editor of one inline code block: its own text, language and undo history,
// saved through the inline block commands a second after the last change.
import { closeBrackets, closeBracketsKeymap } from "@codemirror/autocomplete";
import { defaultKeymap, history, historyKeymap, indentWithTab, insertNewlineKeepIndent } from "@codemirror/commands";
import { indentUnit, type Language, syntaxHighlighting } from "@codemirror/language";
import { Compartment, EditorSelection, EditorState, type Extension, Prec } from "@codemirror/state";
import { EditorView, highlightSpecialChars, keymap } from "@codemirror/view";
import { useEffect, useRef, useState } from "react";
import { isDarkScheme, onSchemeChange } from "../../lib/colorScheme";
import { PLACEHOLDER_ID } from "../../lib/records";
import { blockIdOf } from "../blockId";
import { drawnCaret } from "../caretBlink";
import { newBoxFocused, takeEarlyInput, wantsArrivalFocus } from "./newBoxFocus";
import { followCaret, handOverPlaceholderBox, inlineBoxes, typedForBox } from "./registry";
import {
  DEFAULT_LANGUAGE,
  LANGUAGES,
  type LanguageName,
  darkCodeHighlight,
  isLanguage,
  lightCodeHighlight,
  loadLanguage,
  shownLanguage,
} from "./languages";
import { flushInlineSave, loadInlineBlock, scheduleInlineSave, updateInlineLanguage } from "./saves";

const LONG_LINES = 12;

export interface InlineCodeEditorProps {
  id: string;
  isNew: boolean;
  blockView: EditorView;
  onExit: (direction: "up" | "down", column: number) => void;
  onReady: (view: EditorView) => void;
  onDeleteSelf: () => void;
}

const highlight = (dark: boolean) => syntaxHighlighting(dark ? darkCodeHighlight : lightCodeHighlight);
const languageExtension = (lang: Language | null): Extension => lang ?? [];

const codeTheme = EditorView.theme({
  "&": { backgroundColor: "transparent" },
  "&.cm-focused": { outline: "none" },
  ".cm-content": { padding: "8px", minHeight: "40px", fontFamily: "ui-monospace, SFMono-Regular, Menlo, Consolas, monospace" },
});

export function InlineCodeEditor({ id, isNew, blockView, onExit, onReady, onDeleteSelf }: InlineCodeEditorProps) {
  const host = useRef<HTMLDivElement>(null);
  const selector = useRef<HTMLSelectElement>(null);
  const viewRef = useRef<EditorView | null>(null);
  const loadedLanguage = useRef<LanguageName>(DEFAULT_LANGUAGE);
  const languageSlot = useRef(new Compartment());
  const highlightSlot = useRef(new Compartment());
  const callbacks = useRef({ onExit, onReady, onDeleteSelf });
  callbacks.current = { onExit, onReady, onDeleteSelf };
  const [language, setLanguage] = useState<LanguageName>(DEFAULT_LANGUAGE);
  const [long, setLong] = useState(false);
  const [collapsed, setCollapsed] = useState(false);
  const [collapsedHeight, setCollapsedHeight] = useState(220);
  const [focused, setFocused] = useState(false);

  // The highlight style follows the colour scheme at once.
  useEffect(
    () =>
      onSchemeChange(() => {
        viewRef.current?.dispatch({ effects: highlightSlot.current.reconfigure(highlight(isDarkScheme())) });
      }),
    [],
  );

  useEffect(() => {
    let alive = true;
    let view: EditorView | null = null;
    const inPlaceholder = () => blockIdOf(blockView.state) === PLACEHOLDER_ID;
    const follow = () => setTimeout(() => view && followCaret(view), 20);
    const exitKey = (direction: "up" | "down", at: (v: EditorView) => boolean) => (v: EditorView) => {
      if (!v.state.selection.main.empty || !at(v)) {
        follow();
        return false;
      }
      const head = v.state.selection.main.head;
      callbacks.current.onExit(direction, head - v.state.doc.lineAt(head).from);
      return true;
    };
    const head = (v: EditorView) => v.state.selection.main.head;
    const handed = inlineBoxes.handedOver.get(id);
    inlineBoxes.handedOver.delete(id);
    (async () => {
      // A box handed over from the placeholder shows at once, before its record exists.
      let record = handed ? { content: handed.text, language: handed.language } : null;
      if (!handed) {
        await inlineBoxes.moving.get(id);
        record = await loadInlineBlock(id);
      }
      const lang = shownLanguage(record?.language);
      const support = await loadLanguage(lang);
      if (!alive || !host.current) return;
      loadedLanguage.current = lang;
      setLanguage(lang);
      // With what was typed for it before it was drawn, the caret after that.
      const early = takeEarlyInput(id);
      const text = (record?.content ?? "") + early;
      view = new EditorView({
        parent: host.current,
        state: EditorState.create({
          doc: text,
          selection: handed || early ? EditorSelection.cursor(text.length) : undefined,
          extensions: [
            highlightSpecialChars(),
            history(),
            drawnCaret(),
            indentUnit.of("  "),
            Prec.highest(
              keymap.of([
                {
                  key: "Backspace",
                  run: (v) => {
                    const sel = v.state.selection;
                    if (sel.ranges.length !== 1 || !sel.main.empty || sel.main.head !== 0) return false;
                    callbacks.current.onDeleteSelf();
                    return true;
                  },
                },
              ]),
            ),
            Prec.high(
              keymap.of([
                { key: "ArrowUp", run: exitKey("up", (v) => v.state.doc.lineAt(head(v)).number === 1) },
                { key: "ArrowLeft", run: exitKey("up", (v) => head(v) === 0) },
                { key: "ArrowDown", run: exitKey("down", (v) => v.state.doc.lineAt(head(v)).number === v.state.doc.lines) },
                { key: "ArrowRight", run: exitKey("down", (v) => head(v) === v.state.doc.length) },
                { key: "Enter", run: insertNewlineKeepIndent },
              ]),
            ),
            closeBrackets(),
            keymap.of([...closeBracketsKeymap, ...defaultKeymap, ...historyKeymap, indentWithTab]),
            highlightSlot.current.of(highlight(isDarkScheme())),
            languageSlot.current.of(languageExtension(support)),
            codeTheme,
            // Text typed while the focus is elsewhere belongs to the block editor.
            EditorState.transactionFilter.of((tr) => {
              if (!tr.docChanged || !tr.isUserEvent("input") || !view || view.hasFocus || tr.annotation(typedForBox)) return tr;
              let inserted = "";
              tr.changes.iterChanges((_a, _b, _c, _d, t) => void (inserted += t.toString()));
              if (inserted) {
                queueMicrotask(() => {
                  const at = blockView.state.selection.main;
                  blockView.dispatch({
                    changes: { from: at.from, to: at.to, insert: inserted },
                    selection: EditorSelection.cursor(at.from + inserted.length),
                    userEvent: "input",
                  });
                });
              }
              return [];
            }),
            EditorView.updateListener.of((u) => {
              if (u.docChanged) {
                // Edits in the placeholder's box come before its arrival in the new block.
                if (!inPlaceholder()) wantsArrivalFocus(id, true);
                scheduleInlineSave(id, u.state.doc.toString());
                const isLong = u.state.doc.lines > LONG_LINES;
                setLong(isLong);
                if (!isLong) setCollapsed(false);
              }
              if (u.focusChanged) {
                if (u.view.hasFocus) newBoxFocused(id);
                setFocused(u.view.hasFocus || document.activeElement === selector.current);
              }
            }),
          ],
        }),
      });
      viewRef.current = view;
      const lineHeight = view.defaultLineHeight || 16;
      setCollapsedHeight(lineHeight * LONG_LINES + 16);
      const isLong = view.state.doc.lines > LONG_LINES;
      setLong(isLong);
      setCollapsed(isLong);
      if (inPlaceholder()) {
        const box = view;
        inlineBoxes.placeholderBoxes.set(id, () => ({ text: box.state.doc.toString(), language: loadedLanguage.current }));
      }
      callbacks.current.onReady(view);
      if (early) scheduleInlineSave(id, text);
      if (isNew || early || wantsArrivalFocus(id)) setTimeout(() => view?.focus(), 0);
    })();
    return () => {
      alive = false;
      if (view && inPlaceholder()) handOverPlaceholderBox(id);
      view?.destroy();
      viewRef.current = null;
      flushInlineSave(id);
    };
    // The editor is made once per inline id; the props it reads go through refs.
  }, [id]);

  const refocus = () => {
    const v = viewRef.current;
    if (!v) return;
    v.dispatch({ selection: v.state.selection, scrollIntoView: false });
    v.focus();
  };

  const pickLanguage = (name: string) => {
    if (!isLanguage(name)) return;
    setLanguage(name);
    selector.current?.blur();
    setTimeout(refocus, 0);
    if (name === loadedLanguage.current) return;
    loadedLanguage.current = name;
    updateInlineLanguage(id, name);
    void loadLanguage(name).then((support) => {
      const v = viewRef.current;
      if (!v || loadedLanguage.current !== name) return;
      v.dispatch({ effects: languageSlot.current.reconfigure(languageExtension(support)) });
      refocus();
    });
  };

  const onSelectorBlur = () => {
    setTimeout(() => {
      const active = document.activeElement;
      if (active !== selector.current && !viewRef.current?.dom.contains(active)) setFocused(false);
    }, 50);
  };

  const expanded = long && !collapsed;
  return (
    <div className={`inline-code-block${focused ? " focused" : ""}`}>
      <select
        ref={selector}
        className="language-selector"
        aria-label="Language"
        value={language}
        onChange={(e) => pickLanguage(e.target.value)}
        onFocus={() => setFocused(true)}
        onBlur={onSelectorBlur}
      >
        {LANGUAGES.map((name) => (
          <option key={name} value={name}>
            {name}
          </option>
        ))}
      </select>
      {expanded && (
        <button
          type="button"
          className="inline-code-collapse"
          aria-expanded="true"
          onClick={() => {
            setCollapsed(true);
            setTimeout(refocus, 0);
          }}
        >
          접기
        </button>
      )}
      <div
        ref={host}
        className={`code-block-content${collapsed ? " collapsed" : ""}`}
        style={collapsed ? { maxHeight: `${collapsedHeight}px` } : undefined}
      />
      {collapsed && <div className="inline-code-fade" aria-hidden="true" />}
      {collapsed && long && (
        <button
          type="button"
          className="inline-code-expand"
          aria-expanded="false"
          onClick={() => {
            setCollapsed(false);
            setTimeout(refocus, 0);
          }}
        >
          더보기
        </button>
      )}
    </div>
  );
}
