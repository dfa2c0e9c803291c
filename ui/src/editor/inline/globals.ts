// Process-wide tables of the inline code blocks and the two window values the block editor
// and the timeline's caret-following scroll read.
import { Annotation, EditorSelection } from "@codemirror/state";
import type { EditorView } from "@codemirror/view";
import type { FenceToken } from "./fence";

// The nested editor of each inline id, once it is ready.
export const nestedEditors = new Map<string, EditorView>();
// Ids typed in this page life whose widget has not been shown yet.
export const newlyCreated = new Set<string>();
// What a code box of the today placeholder held when its card went, for the same box in the
// block made from it (whose record may not exist yet).
export const handedOver = new Map<string, { text: string; language: string }>();
// The code boxes of the today placeholder that are drawn, each with what it hands over. The
// hand-over happens as its card goes, before the box of the block made from it is drawn.
export const placeholderBoxes = new Map<string, () => { text: string; language: string }>();

export function handOverPlaceholderBox(id: string): void {
  const take = placeholderBoxes.get(id);
  if (!take) return;
  placeholderBoxes.delete(id);
  handedOver.set(id, take());
}

// Marks text that was typed for a code box before the box had the focus.
export const typedForBox = Annotation.define<boolean>();

export interface InlineBlockUtils {
  focusInlineBlock: (id: string, where: "start" | "end") => boolean;
  getInlineBlocksOnLine: (view: EditorView, from: number, to: number) => { blockId: string; from: number; to: number }[] | undefined;
}

declare global {
  interface Window {
    __inlineBlockUtils__?: InlineBlockUtils;
    __inlineBlockExitTime__?: number;
    __textCursorScrolling__?: boolean;
  }
}

function placeCaret(view: EditorView, where: "start" | "end"): void {
  const doc = view.state.doc;
  const at = where === "start" ? 0 : doc.length;
  view.dispatch({ selection: EditorSelection.cursor(at), scrollIntoView: true });
  view.focus();
}

// About a second: a block made from the placeholder makes its inline record first.
const RETRIES = 60;
const RETRY_MS = 16;

function focusInlineBlock(id: string, where: "start" | "end"): boolean {
  const now = nestedEditors.get(id);
  if (now) {
    placeCaret(now, where);
    return true;
  }
  // The nested editor may still be loading: try after this event, then a few frames more.
  let tries = 0;
  const attempt = () => {
    const view = nestedEditors.get(id);
    if (view) return placeCaret(view, where);
    if (tries++ < RETRIES) setTimeout(attempt, tries === 1 ? 0 : RETRY_MS);
  };
  setTimeout(attempt, 0);
  return true;
}

// Filled in by the fence field's module, which knows how to read a view's tokens.
let readTokens: (view: EditorView) => readonly FenceToken[] | null = () => null;
export function setTokenReader(reader: (view: EditorView) => readonly FenceToken[] | null): void {
  readTokens = reader;
}

function getInlineBlocksOnLine(view: EditorView, from: number, to: number) {
  try {
    const tokens = readTokens(view);
    if (!tokens) return undefined;
    return tokens.filter((t) => t.from >= from && t.to <= to).map((t) => ({ blockId: t.id, from: t.from, to: t.to }));
  } catch {
    return undefined;
  }
}

export const inlineUtils: InlineBlockUtils = { focusInlineBlock, getInlineBlocksOnLine };

export function installInlineGlobals(): void {
  window.__inlineBlockUtils__ ??= inlineUtils;
}

export function noteInlineExit(): void {
  window.__inlineBlockExitTime__ = Date.now();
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
