// The fence field: every block editor keeps the tokens of its text and draws each as an inline
// code widget. An inline code block whose token the user removes is deleted once the removal
// can no longer be undone: when the editor that removed it (and its undo history) goes, or
// the page goes. Text applied from the database or blanked by the vault lock (remote
// transactions) never deletes, and a token cut away is kept until the page goes, so pasting it
// back, here or in another block, keeps its code.
import { EditorSelection, type Extension, Prec, StateField, type Text, Transaction } from "@codemirror/state";
import { Decoration, type DecorationSet, EditorView, type KeyBinding, ViewPlugin, type ViewUpdate, keymap } from "@codemirror/view";
import { newUuid } from "../../lib/uuid";
import { setInlineBlockMover } from "../../stores/blockStore";
import { PLACEHOLDER_ID } from "../../stores/types";
import { type FenceToken, fenceFromInput, removedIds, scanTokens, tokensOnLine, updateTokens } from "./fence";
import { handedOver, inlineUtils, newlyCreated, nestedEditors, setTokenReader, typedForBox } from "./globals";
import { createHeldInlineBlock, createInlineBlock, deleteInlineBlock, holdInlineSaves, moveInlineBlock } from "./saves";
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
    const { tokens, same } = updateTokens(value.tokens, tr.changes, tr.newDoc);
    // No token on a changed line: the widgets only move with the text.
    return { tokens, decorations: same ? value.decorations.map(tr.changes) : decorate(tr.newDoc, tokens) };
  },
  provide: (f) => EditorView.decorations.from(f, (v) => v.decorations),
});

setTokenReader((view) => view.state.field(fenceField, false)?.tokens ?? null);

export function tokenById(view: EditorView, id: string): FenceToken | undefined {
  return view.state.field(fenceField, false)?.tokens.find((t) => t.id === id);
}

// Tokens removed from the text in this page life whose inline block is kept: `parent` is the
// block they left; `editor` the editor whose undo history can bring them back (none for a cut,
// which may be pasted anywhere until the page goes).
const kept = new Map<string, { parent: string; editor: EditorView | null }>();
// Tokens typed in the today placeholder wait for it to become a stored block; their inline
// editor takes the focus once the new block's editor has it.
const awaitingParent = new Set<string>();
// Until when the focus of a block made from the placeholder goes on into its new code box.
const focusOnArrival = new Map<string, number>();
const ARRIVAL_FOCUS_MS = 1500;

// True while the code box of this id is to take the focus when it appears; the first edit in
// it ends that.
export function wantsArrivalFocus(id: string, edited = false): boolean {
  const until = focusOnArrival.get(id);
  if (until === undefined) return false;
  if (edited || Date.now() > until) {
    focusOnArrival.delete(id);
    return false;
  }
  return true;
}

// Code boxes just made by three backticks and not yet typed in, with the block editor they
// stand in. Until the box is drawn and focused (its record is made first, and a box typed in the
// today placeholder moves to the block made from it), the focus is nowhere or in that block's
// text: keys typed meanwhile belong to the box, not to the note. The box taking the focus, a
// click anywhere or a few seconds end this; a box that moves from the placeholder to the new
// block waits once more there.
const newBoxes = new Map<string, { owner: BlockView; until: number }>();
const earlyInput = new Map<string, string>();
const NEW_BOX_MS = 5000;
const AWAITING_PARENT_MS = 60_000;

export function newBoxFocused(id: string): void {
  newBoxes.delete(id);
}

// What was typed for this code box before it was drawn.
export function takeEarlyInput(id: string): string {
  const text = earlyInput.get(id) ?? "";
  earlyInput.delete(id);
  return text;
}

function typedCharacter(e: KeyboardEvent): string | null {
  if (e.defaultPrevented || e.isComposing || e.ctrlKey || e.metaKey || e.altKey) return null;
  return [...e.key].length === 1 ? e.key : null;
}

function takeTypedKey(e: KeyboardEvent): void {
  if (newBoxes.size === 0) return;
  const text = typedCharacter(e);
  if (text === null) return;
  const active = document.activeElement;
  const now = Date.now();
  for (const [id, box] of [...newBoxes]) {
    if (now > box.until || !box.owner.dom.isConnected) {
      newBoxes.delete(id);
      continue;
    }
    const nested = nestedEditors.get(id);
    if (nested?.dom.contains(active)) return;
    if (active && active !== document.body && active !== box.owner.contentDOM) continue;
    e.preventDefault();
    if (nested) {
      const at = nested.state.selection.main;
      nested.dispatch({
        changes: { from: at.from, to: at.to, insert: text },
        selection: EditorSelection.cursor(at.from + text.length),
        userEvent: "input.type",
        annotations: typedForBox.of(true),
      });
      nested.focus();
    } else {
      earlyInput.set(id, (earlyInput.get(id) ?? "") + text);
    }
    return;
  }
}

let newBoxKeysHooked = false;
function expectNewBox(id: string, owner: BlockView, ms: number): void {
  newBoxes.set(id, { owner, until: Date.now() + ms });
  if (newBoxKeysHooked) return;
  newBoxKeysHooked = true;
  window.addEventListener("keydown", takeTypedKey, true);
  window.addEventListener("pointerdown", () => newBoxes.clear(), true);
}

// Inline blocks being moved to another parent; their widgets load once the move is done.
export const adopting = new Map<string, Promise<void>>();

let unloadHooked = false;
function hookUnload(): void {
  if (unloadHooked) return;
  unloadHooked = true;
  window.addEventListener("pagehide", () => {
    for (const id of kept.keys()) void deleteInlineBlock(id);
    kept.clear();
  });
}

function keep(id: string, parent: string, editor: EditorView | null): void {
  kept.set(id, { parent, editor });
  hookUnload();
}

// The editor went with its undo history: what it removed cannot come back there.
function dropKeptOf(editor: EditorView): void {
  for (const [id, k] of [...kept]) {
    if (k.editor !== editor) continue;
    kept.delete(id);
    forget(id);
    void deleteInlineBlock(id);
  }
}

function track(id: string, work: Promise<void>): void {
  const done = work.finally(() => {
    if (adopting.get(id) === done) adopting.delete(id);
  });
  adopting.set(id, done);
}

function moveToParent(id: string, parentBlockId: string): Promise<void> {
  return moveInlineBlock(id, parentBlockId).catch((e) => console.error(`Failed to move inline block ${id}:`, e));
}

// The inline blocks of a merged block's text go to the block that takes the text. Rejects
// when one cannot be moved, so the merge stops before its block is deleted.
setInlineBlockMover(async (text, parentBlockId) => {
  const ids = [...new Set(scanTokens(text).map((t) => t.id))];
  const moves = ids.map((id) => moveInlineBlock(id, parentBlockId));
  ids.forEach((id, i) => track(id, moves[i].catch(() => undefined)));
  await Promise.all(moves);
});

function forget(id: string): void {
  nestedEditors.delete(id);
  newlyCreated.delete(id);
}

// Keeps what the user removed or cut, restores what came back, moves what was pasted into
// another block.
function reconcile(u: ViewUpdate): void {
  const view = u.view as BlockView;
  const before = u.startState.field(fenceField, false)?.tokens ?? [];
  const after = u.state.field(fenceField, false)?.tokens ?? [];
  const parent = view._currentBlockId;
  const remote = u.transactions.some((tr) => tr.annotation(Transaction.remote));
  if (!remote && parent) {
    const cut = u.transactions.some((tr) => tr.isUserEvent("delete.cut"));
    for (const id of removedIds(before, after)) {
      if (awaitingParent.has(id)) continue;
      keep(id, parent, cut ? null : view);
    }
  }
  for (const t of after) {
    const k = kept.get(t.id);
    if (k === undefined || !parent || parent === PLACEHOLDER_ID) continue;
    kept.delete(t.id);
    if (k.parent !== parent) track(t.id, moveToParent(t.id, parent));
  }
  adoptAwaiting(view);
}

function adoptAwaiting(view: BlockView): void {
  const parent = view._currentBlockId;
  if (awaitingParent.size === 0 || !parent || parent === PLACEHOLDER_ID) return;
  for (const t of view.state.field(fenceField, false)?.tokens ?? []) {
    if (!awaitingParent.delete(t.id)) continue;
    if (focusOnArrival.has(t.id)) {
      focusOnArrival.set(t.id, Date.now() + ARRIVAL_FOCUS_MS);
      expectNewBox(t.id, view, NEW_BOX_MS);
    }
    // With the language picked in the placeholder's box, if any.
    track(t.id, createHeldInlineBlock(t.id, parent, handedOver.get(t.id)?.language));
  }
}

// A block made from the placeholder: its editor's focus goes on into the code typed there.
function focusArrived(view: BlockView): void {
  if (focusOnArrival.size === 0 || !view.hasFocus || view._currentBlockId === PLACEHOLDER_ID) return;
  for (const t of view.state.field(fenceField, false)?.tokens ?? []) {
    if (!wantsArrivalFocus(t.id)) continue;
    inlineUtils.focusInlineBlock(t.id, "end");
    return;
  }
}

const fenceWatcher = ViewPlugin.fromClass(
  class {
    constructor(private readonly view: EditorView) {
      // A block made from the placeholder arrives with the tokens typed there.
      queueMicrotask(() => adoptAwaiting(view as BlockView));
    }
    update(u: ViewUpdate) {
      if (u.docChanged) reconcile(u);
      if (u.focusChanged) focusArrived(u.view as BlockView);
    }
    destroy() {
      dropKeptOf(this.view);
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
  if (parent === PLACEHOLDER_ID) {
    awaitingParent.add(id);
    focusOnArrival.set(id, Date.now() + AWAITING_PARENT_MS);
    expectNewBox(id, view as BlockView, AWAITING_PARENT_MS);
    holdInlineSaves(id);
  } else if (parent) {
    expectNewBox(id, view as BlockView, NEW_BOX_MS);
    track(id, createInlineBlock(id, parent));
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

bindFenceField(fenceField);
