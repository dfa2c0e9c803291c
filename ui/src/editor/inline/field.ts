// The fence field: every block editor keeps the tokens of its text and draws each as an inline
// code widget. An inline code block is deleted when the user removes its token by editing; text
// applied from the database or blanked by the vault lock (remote transactions) never deletes,
// and a token cut away is kept until the page goes, so pasting it back, here or in another
// block, keeps its code.
import { Annotation, EditorSelection, type Extension, Prec, StateField, type Text, Transaction } from "@codemirror/state";
import { Decoration, type DecorationSet, EditorView, type KeyBinding, ViewPlugin, type ViewUpdate, keymap } from "@codemirror/view";
import { newUuid } from "../../lib/uuid";
import { PLACEHOLDER_ID } from "../../stores/types";
import { type FenceToken, fenceFromInput, removedIds, scanTokens, tokensOnLine } from "./fence";
import { newlyCreated, nestedEditors, setTokenReader } from "./globals";
import { createInlineBlock, deleteInlineBlock, loadInlineBlock, saveInlineContent, updateInlineLanguage } from "./saves";
import { InlineCodeWidget, bindFenceField } from "./widget";

type BlockView = EditorView & { _currentBlockId?: string };

interface FenceState {
  tokens: readonly FenceToken[];
  decorations: DecorationSet;
}

function decorate(doc: Text, tokens: readonly FenceToken[]): DecorationSet {
  return Decoration.set(
    tokens.map((t) => {
      const line = doc.lineAt(t.from);
      // A token alone on its line is drawn between the lines; one inside text stays in it.
      const whole = t.from === line.from && t.to === line.to;
      return Decoration.replace({ widget: new InlineCodeWidget(t.id), block: whole }).range(t.from, t.to);
    }),
  );
}

export const fenceField = StateField.define<FenceState>({
  create(state) {
    const tokens = scanTokens(state.doc.toString());
    return { tokens, decorations: decorate(state.doc, tokens) };
  },
  update(value, tr) {
    if (!tr.docChanged) return { tokens: value.tokens, decorations: value.decorations.map(tr.changes) };
    const tokens = scanTokens(tr.newDoc.toString());
    return { tokens, decorations: decorate(tr.newDoc, tokens) };
  },
  provide: (f) => EditorView.decorations.from(f, (v) => v.decorations),
});

setTokenReader((view) => view.state.field(fenceField, false)?.tokens ?? null);

export function tokenById(view: EditorView, id: string): FenceToken | undefined {
  return view.state.field(fenceField, false)?.tokens.find((t) => t.id === id);
}

// Marks the removal of a token whose inline block was deleted already.
export const alreadyDeleted = Annotation.define<boolean>();

// Tokens cut away in this page life, with the block they were cut from.
const cutAway = new Map<string, string>();
// Tokens typed in the today placeholder wait for it to become a stored block.
const awaitingParent = new Set<string>();
// Inline blocks being moved to another parent; their widgets load once the move is done.
export const adopting = new Map<string, Promise<void>>();

let unloadHooked = false;
function hookUnload(): void {
  if (unloadHooked) return;
  unloadHooked = true;
  window.addEventListener("pagehide", () => {
    for (const id of cutAway.keys()) void deleteInlineBlock(id);
    cutAway.clear();
  });
}

async function moveToParent(id: string, parentBlockId: string): Promise<void> {
  const record = await loadInlineBlock(id);
  if (record && record.parentBlockId === parentBlockId) return;
  await deleteInlineBlock(id);
  await createInlineBlock(id, parentBlockId);
  if (record?.content) await saveInlineContent(id, record.content);
  if (record && record.language && record.language !== "javascript") updateInlineLanguage(id, record.language);
}

function forget(id: string): void {
  nestedEditors.delete(id);
  newlyCreated.delete(id);
}

// Deletes what the user removed, keeps what was cut, restores what was pasted back.
function reconcile(u: ViewUpdate): void {
  const view = u.view as BlockView;
  const before = u.startState.field(fenceField, false)?.tokens ?? [];
  const after = u.state.field(fenceField, false)?.tokens ?? [];
  const parent = view._currentBlockId;
  const remote = u.transactions.some((tr) => tr.annotation(Transaction.remote) || tr.annotation(alreadyDeleted));
  if (!remote) {
    const cut = u.transactions.some((tr) => tr.isUserEvent("delete.cut"));
    for (const id of removedIds(before, after)) {
      if (cut && parent) {
        cutAway.set(id, parent);
        hookUnload();
      } else {
        forget(id);
        void deleteInlineBlock(id);
      }
    }
  }
  for (const t of after) {
    const from = cutAway.get(t.id);
    if (from === undefined || !parent || parent === PLACEHOLDER_ID) continue;
    cutAway.delete(t.id);
    if (from !== parent) {
      const move = moveToParent(t.id, parent).finally(() => adopting.delete(t.id));
      adopting.set(t.id, move);
    }
  }
  adoptAwaiting(view);
}

function adoptAwaiting(view: BlockView): void {
  const parent = view._currentBlockId;
  if (awaitingParent.size === 0 || !parent || parent === PLACEHOLDER_ID) return;
  for (const t of view.state.field(fenceField, false)?.tokens ?? []) {
    if (!awaitingParent.delete(t.id)) continue;
    const made = createInlineBlock(t.id, parent).finally(() => adopting.delete(t.id));
    adopting.set(t.id, made);
  }
}

const fenceWatcher = ViewPlugin.fromClass(
  class {
    constructor(view: EditorView) {
      // A block made from the placeholder arrives with the tokens typed there.
      queueMicrotask(() => adoptAwaiting(view as BlockView));
    }
    update(u: ViewUpdate) {
      if (u.docChanged) reconcile(u);
    }
  },
);

// Typing the third backtick of a fence makes a new inline code block.
const fenceInput = EditorView.inputHandler.of((view, from, to, text) => {
  if (!text.includes("`")) return false;
  const tokens = view.state.field(fenceField, false)?.tokens ?? [];
  // Nothing is typed into a token itself.
  if (tokens.some((t) => from < t.to && to > t.from)) return true;
  const line = view.state.doc.lineAt(from);
  if (to > line.to) return false;
  const id = newUuid();
  const plan = fenceFromInput(line.from, line.text, from, to, text, id);
  if (!plan) return false;
  const parent = (view as BlockView)._currentBlockId;
  newlyCreated.add(id);
  if (parent === PLACEHOLDER_ID) awaitingParent.add(id);
  else if (parent) {
    const made = createInlineBlock(id, parent).finally(() => adopting.delete(id));
    adopting.set(id, made);
  }
  view.dispatch({
    changes: { from: plan.from, to: plan.to, insert: plan.insert },
    selection: EditorSelection.cursor(plan.cursor),
    scrollIntoView: plan.scroll,
    userEvent: "input.type",
  });
  return true;
});

function emptyAt(view: EditorView): number | null {
  const sel = view.state.selection;
  return sel.ranges.length === 1 && sel.main.empty ? sel.main.head : null;
}

const arrowLeftBinding: KeyBinding[] = [
  {
    key: "ArrowLeft",
    run: (view) => {
      const at = emptyAt(view);
      if (at === null) return false;
      const line = view.state.doc.lineAt(at);
      if (at !== line.from || line.number === 1) return false;
      const tokens = tokensOnLine(view.state.doc, line.number - 1);
      if (tokens.length === 0) return false;
      return window.__inlineBlockUtils__?.focusInlineBlock(tokens[tokens.length - 1].id, "end") ?? false;
    },
  },
];

const deleteBindings: KeyBinding[] = [
  {
    key: "Backspace",
    run: (view) => {
      const at = emptyAt(view);
      if (at === null) return false;
      const line = view.state.doc.lineAt(at);
      if (at !== line.from || line.number === 1) return false;
      const prev = view.state.doc.line(line.number - 1);
      if (tokensOnLine(view.state.doc, prev.number).length === 0) return false;
      view.dispatch({
        changes: { from: prev.from, to: line.from },
        selection: EditorSelection.cursor(prev.from),
        scrollIntoView: true,
        userEvent: "delete.backward",
      });
      return true;
    },
  },
  {
    key: "Delete",
    run: (view) => {
      const at = emptyAt(view);
      if (at === null) return false;
      const line = view.state.doc.lineAt(at);
      if (at !== line.to || line.number === view.state.doc.lines) return false;
      const next = view.state.doc.line(line.number + 1);
      if (tokensOnLine(view.state.doc, next.number).length === 0) return false;
      view.dispatch({ changes: { from: line.to, to: next.to }, userEvent: "delete.forward" });
      return true;
    },
  },
];

// The parts the block editor installs, in order: the backtick input, the fence field, the
// ArrowLeft binding, the Backspace and Delete bindings, and the watcher of removed tokens.
export function inlineCodeExtensions(): Extension[] {
  return [
    fenceInput,
    fenceField,
    Prec.highest(keymap.of(arrowLeftBinding)),
    Prec.highest(keymap.of(deleteBindings)),
    fenceWatcher,
  ];
}

bindFenceField(fenceField, alreadyDeleted);
