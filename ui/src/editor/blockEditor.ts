// The block editor's configuration: a plain markdown editor with line wrapping that carries
// the program's own list, checkbox, link and inline-code conventions. The order decides which
// of two bindings of equal precedence runs first.
import { closeBrackets, closeBracketsKeymap } from "@codemirror/autocomplete";
import { defaultKeymap, history, historyKeymap, indentWithTab } from "@codemirror/commands";
import { bracketMatching, indentOnInput, indentUnit } from "@codemirror/language";
import { EditorState, type Extension, Prec, type Text, Transaction } from "@codemirror/state";
import { EditorView, ViewPlugin, keymap } from "@codemirror/view";
import { replaceEditorText } from "../stores/blockStore";
import { findField } from "./findField";
import { editorBlockId } from "./blockId";
import { type BlockHost, blockBindings } from "./blockKeys";
import { drawnCaret } from "./caretBlink";
import { checkboxCompositionRule, checkboxInputRule, checkboxWidgets } from "./checkbox";
import { clearOfCoveredTop } from "./coveredTop";
import { usesListEnter } from "./enterGuard";
import { inlineCodeExtensions } from "./inline/inlineCode";
import { webAddressMarks } from "./links";
import { hangingIndentation, listAwareEnter, listHighBindings } from "./listKeys";
import { TAB_SIZE } from "./lists";
import { blockEditorTheme, blockMarkdown, markdownStyles } from "./markdown";

export interface BlockEditorHost extends BlockHost {
  // Every change the user made, with the whole new document (turned into text only when it
  // is read: not at every key of a long note).
  onUserChange: (doc: Text) => void;
  onFocus: () => void;
  // Told about every new editor (also one made again from its kept state) once it is set up.
  onReady: (view: EditorView) => void;
}

function changeListener(host: BlockEditorHost): Extension {
  return EditorView.updateListener.of((u) => {
    if (u.docChanged && !u.transactions.some((tr) => tr.annotation(Transaction.remote))) {
      host.onUserChange(u.state.doc);
    }
    if (u.focusChanged && u.view.hasFocus) host.onFocus();
  });
}

function readyNotice(host: BlockEditorHost): Extension {
  return ViewPlugin.define((view) => {
    queueMicrotask(() => host.onReady(view));
    return {};
  });
}

export function blockEditorExtensions(host: BlockEditorHost): Extension[] {
  return [
    editorBlockId.of(host.blockId),
    history(),
    drawnCaret(),
    markdownStyles,
    indentOnInput(),
    bracketMatching(),
    closeBrackets(),
    EditorView.lineWrapping,
    clearOfCoveredTop,
    hangingIndentation,
    checkboxWidgets,
    checkboxInputRule,
    checkboxCompositionRule,
    webAddressMarks,
    ...inlineCodeExtensions(),
    keymap.of([...closeBracketsKeymap, ...defaultKeymap, ...historyKeymap, indentWithTab]),
    Prec.high(keymap.of(listHighBindings)),
    Prec.highest(keymap.of([{ key: "Enter", run: listAwareEnter }])),
    usesListEnter.of(true),
    Prec.highest(keymap.of(blockBindings(host))),
    blockMarkdown(),
    blockEditorTheme,
    EditorState.tabSize.of(TAB_SIZE),
    indentUnit.of("  "),
    changeListener(host),
    findField,
    readyNotice(host),
  ];
}

// Editors whose selection was put in place before their block became active (a find match
// handed back): that activation keeps it instead of putting the caret at the end.
const placedSelections = new WeakSet<EditorView>();

export function keepSelectionOnActivation(view: EditorView): void {
  placedSelections.add(view);
}

export function takeKeptSelection(view: EditorView): boolean {
  return placedSelections.delete(view);
}

// Text from the cache as one minimal change, kept out of the undo history and marked as not
// the user's, so it is neither saved back nor able to delete inline code blocks.
export function applyExternalText(view: EditorView, text: string): void {
  replaceEditorText(view, text);
}
