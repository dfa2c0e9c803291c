// The page's inline code boxes in one registry: every block editor's widgets, the fence
// watcher and the nested editors share it, since a box may move between block editors (a cut
// token pasted in another block, a box typed in the today placeholder going on in the block
// made from it).
import { Annotation, EditorSelection, type EditorState } from "@codemirror/state";
import type { EditorView } from "@codemirror/view";

interface HandedOver {
  text: string;
  language: string;
}

export const inlineBoxes = {
  // The nested editor of each inline id, once it is ready.
  editors: new Map<string, EditorView>(),
  // Ids typed in this page life whose widget has not been shown yet.
  newlyCreated: new Set<string>(),
  // What a code box of the today placeholder held when its card went, for the same box in the
  // block made from it (whose record may not exist yet).
  handedOver: new Map<string, HandedOver>(),
  // The code boxes of the today placeholder that are drawn, each with what it hands over. The
  // hand-over happens as its card goes, before the box of the block made from it is drawn.
  placeholderBoxes: new Map<string, () => HandedOver>(),
  // Inline blocks being moved to another parent; their widgets load once the move is done.
  moving: new Map<string, Promise<void>>(),
  // Tokens removed from the text in this page life whose inline block is kept: `parent` is the
  // block they left; `history` what holds the undo history that can bring them back: the
  // editor, or its state kept while the card is away (none for a cut, which may be pasted
  // anywhere until the page goes).
  kept: new Map<string, { parent: string; history: EditorView | EditorState | null }>(),
  // Tokens typed in the today placeholder wait for it to become a stored block.
  awaitingParent: new Set<string>(),
  // When the caret last left a code box for its block editor: the timeline's caret-following
  // scroll leaves that move alone.
  lastExitAt: 0,
};

export function handOverPlaceholderBox(id: string): void {
  const take = inlineBoxes.placeholderBoxes.get(id);
  if (!take) return;
  inlineBoxes.placeholderBoxes.delete(id);
  inlineBoxes.handedOver.set(id, take());
}

// Notes a move of the inline block; a newer move of the same id replaces it.
export function trackMove(id: string, work: Promise<void>): void {
  const done = work.finally(() => {
    if (inlineBoxes.moving.get(id) === done) inlineBoxes.moving.delete(id);
  });
  inlineBoxes.moving.set(id, done);
}

export function forgetBox(id: string): void {
  inlineBoxes.editors.delete(id);
  inlineBoxes.newlyCreated.delete(id);
}

// Marks text that was typed for a code box before the box had the focus.
export const typedForBox = Annotation.define<boolean>();

function placeCaret(view: EditorView, where: "start" | "end"): void {
  const doc = view.state.doc;
  const at = where === "start" ? 0 : doc.length;
  view.dispatch({ selection: EditorSelection.cursor(at), scrollIntoView: true });
  view.focus();
}

// About a second: a block made from the placeholder makes its inline record first.
const RETRIES = 60;
const RETRY_MS = 16;

export function focusInlineBlock(id: string, where: "start" | "end"): boolean {
  const now = inlineBoxes.editors.get(id);
  if (now) {
    placeCaret(now, where);
    return true;
  }
  // The nested editor may still be loading: try after this event, then a few frames more.
  let tries = 0;
  const attempt = () => {
    const view = inlineBoxes.editors.get(id);
    if (view) return placeCaret(view, where);
    if (tries++ < RETRIES) setTimeout(attempt, tries === 1 ? 0 : RETRY_MS);
  };
  setTimeout(attempt, 0);
  return true;
}

export function noteInlineExit(): void {
  inlineBoxes.lastExitAt = Date.now();
}

// Keeps the caret between 20 % and 80 % of the window's height.
export function followCaret(view: EditorView): void {
  try {
    const rect = view.coordsAtPos(view.state.selection.main.head);
    if (!rect) return;
    const h = window.innerHeight;
    if (rect.top < 0.2 * h) window.scrollBy({ top: rect.top - 0.2 * h, behavior: "smooth" });
    else if (rect.top > 0.8 * h) window.scrollBy({ top: rect.top - 0.8 * h, behavior: "smooth" });
  } catch {
    // Not laid out: nothing to follow.
  }
}
