// The inline code blocks of a block editor: typing a fence makes one, the fence field keeps
// the tokens, each drawn as a code box. An inline code block whose token the user removes is
// deleted once the removal can no longer be undone: when the undo history that removed it
// goes (its editor, or the editor state kept while the card is away), or the page goes. Text
// applied from the database or blanked by the vault lock (remote transactions) never
// deletes, and a token cut away is kept until the page goes, so pasting it back, here or in
// another block, keeps its code.
import { EditorSelection, type EditorState, type Extension, Prec, Transaction } from "@codemirror/state";
import { EditorView, type KeyBinding, ViewPlugin, type ViewUpdate, keymap } from "@codemirror/view";
import { newUuid } from "../../lib/uuid";
import { PLACEHOLDER_ID } from "../../lib/records";
import { isKeptState, onKeptStateDropped } from "../../stores/editorStates";
import { blockIdOf } from "../blockId";
import { fenceFromInput, removedIds, scanTokens, tokensOnLine } from "./fence";
import { fenceField, fenceTokens } from "./fenceField";
import { anyArrivalPending, boxArrived, expectBox, expectBoxInPlaceholder, wantsArrivalFocus } from "./newBoxFocus";
import { focusInlineBlock, forgetBox, inlineBoxes, trackMove } from "./registry";
import { createHeldInlineBlock, createInlineBlock, deleteInlineBlock, holdInlineSaves, moveInlineBlock } from "./saves";
import { fenceWidgets } from "./widget";

let endsHooked = false;
function hookEnds(): void {
  if (endsHooked) return;
  endsHooked = true;
  window.addEventListener("pagehide", () => {
    for (const id of inlineBoxes.kept.keys()) void deleteInlineBlock(id);
    inlineBoxes.kept.clear();
  });
  onKeptStateDropped(dropKeptOf);
}

function keep(id: string, parent: string, history: EditorView | null): void {
  inlineBoxes.kept.set(id, { parent, history });
  hookEnds();
}

// The undo history went: what it removed cannot come back.
function dropKeptOf(history: EditorView | EditorState): void {
  for (const [id, k] of [...inlineBoxes.kept]) {
    if (k.history !== history) continue;
    inlineBoxes.kept.delete(id);
    forgetBox(id);
    void deleteInlineBlock(id);
  }
}

// The undo history moves between an editor and its kept state.
function handOverKept(from: EditorView | EditorState, to: EditorView | EditorState): void {
  for (const k of inlineBoxes.kept.values()) if (k.history === from) k.history = to;
}

// An editor going: its history lives on when its state is kept for the card's return.
function editorGone(view: EditorView): void {
  const blockId = blockIdOf(view.state);
  if (blockId && isKeptState(blockId, view.state)) handOverKept(view, view.state);
  else dropKeptOf(view);
}

function moveToParent(id: string, parentBlockId: string): Promise<void> {
  return moveInlineBlock(id, parentBlockId).catch((e) => console.error(`Failed to move inline block ${id}:`, e));
}

// The inline blocks of a merged block's text go to the block that takes the text. Rejects
// when one cannot be moved, so the merge stops before its block is deleted. The block store
// is handed this at start (it knows no editor).
export async function moveInlineBlocksOf(text: string, parentBlockId: string): Promise<void> {
  const ids = [...new Set(scanTokens(text).map((t) => t.id))];
  const moves = ids.map((id) => moveInlineBlock(id, parentBlockId));
  ids.forEach((id, i) => trackMove(id, moves[i].catch(() => undefined)));
  await Promise.all(moves);
}

// Keeps what the user removed or cut, restores what came back, moves what was pasted into
// another block.
function reconcile(u: ViewUpdate): void {
  const view = u.view;
  const before = fenceTokens(u.startState);
  const after = fenceTokens(u.state);
  const parent = blockIdOf(u.state);
  const remote = u.transactions.some((tr) => tr.annotation(Transaction.remote));
  if (!remote && parent) {
    const cut = u.transactions.some((tr) => tr.isUserEvent("delete.cut"));
    for (const id of removedIds(before, after)) {
      if (inlineBoxes.awaitingParent.has(id)) continue;
      keep(id, parent, cut ? null : view);
    }
  }
  for (const t of after) {
    const k = inlineBoxes.kept.get(t.id);
    if (k === undefined || !parent || parent === PLACEHOLDER_ID) continue;
    inlineBoxes.kept.delete(t.id);
    if (k.parent !== parent) trackMove(t.id, moveToParent(t.id, parent));
  }
  adoptAwaiting(view);
}

function adoptAwaiting(view: EditorView): void {
  const parent = blockIdOf(view.state);
  if (inlineBoxes.awaitingParent.size === 0 || !parent || parent === PLACEHOLDER_ID) return;
  for (const t of fenceTokens(view.state)) {
    if (!inlineBoxes.awaitingParent.delete(t.id)) continue;
    boxArrived(t.id, view);
    // With the language picked in the placeholder's box, if any.
    trackMove(t.id, createHeldInlineBlock(t.id, parent, inlineBoxes.handedOver.get(t.id)?.language));
  }
}

// A block made from the placeholder: its editor's focus goes on into the code typed there.
function focusArrived(view: EditorView): void {
  if (!anyArrivalPending() || !view.hasFocus || blockIdOf(view.state) === PLACEHOLDER_ID) return;
  for (const t of fenceTokens(view.state)) {
    if (!wantsArrivalFocus(t.id)) continue;
    focusInlineBlock(t.id, "end");
    return;
  }
}

const fenceWatcher = ViewPlugin.fromClass(
  class {
    constructor(private readonly view: EditorView) {
      // Made from a kept state: that state's history is this editor's now.
      handOverKept(view.state, view);
      // A block made from the placeholder arrives with the tokens typed there.
      queueMicrotask(() => adoptAwaiting(view));
    }
    update(u: ViewUpdate) {
      if (u.docChanged) reconcile(u);
      if (u.focusChanged) focusArrived(u.view);
    }
    destroy() {
      editorGone(this.view);
    }
  },
);

// Typing the third backtick of a fence makes a new inline code block.
const fenceInput = EditorView.inputHandler.of((view, from, to, text) => {
  if (!text.includes("`")) return false;
  const tokens = fenceTokens(view.state);
  // Nothing is typed into a token itself.
  if (tokens.some((t) => from < t.to && to > t.from)) return true;
  const line = view.state.doc.lineAt(from);
  if (to > line.to) return false;
  const id = newUuid();
  const plan = fenceFromInput(line.from, line.text, from, to, text, id);
  if (!plan) return false;
  const parent = blockIdOf(view.state);
  inlineBoxes.newlyCreated.add(id);
  if (parent === PLACEHOLDER_ID) {
    inlineBoxes.awaitingParent.add(id);
    expectBoxInPlaceholder(id, view);
    holdInlineSaves(id);
  } else if (parent) {
    expectBox(id, view);
    trackMove(id, createInlineBlock(id, parent));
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
      return focusInlineBlock(tokens[tokens.length - 1].id, "end");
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

// The parts the block editor installs, in order: the backtick input, the fence field and its
// code boxes, the ArrowLeft binding, the Backspace and Delete bindings, and the watcher of
// removed tokens.
export function inlineCodeExtensions(): Extension[] {
  return [
    fenceInput,
    fenceField,
    fenceWidgets,
    Prec.highest(keymap.of(arrowLeftBinding)),
    Prec.highest(keymap.of(deleteBindings)),
    fenceWatcher,
  ];
}

