// Keys that treat the timeline as one document: arrows that cross into the neighbouring block
// or into an inline code block, Mod-Enter for a new block, Backspace at the very start to
// delete or merge the block.
import { type KeyBinding, type EditorView } from "@codemirror/view";
import { tokensOnLine } from "./inline/fence";
import { focusInlineBlock } from "./inline/registry";

export interface BlockHost {
  blockId: string;
  createBlockAfterCurrent: (blockId: string) => void;
  requestDeleteBlock: (blockId: string) => void;
  mergeBlockWithPrevious: (blockId: string) => void;
  moveToPreviousBlock: (blockId: string, options: { columnOffset?: number }) => void;
  moveToNextBlock: (blockId: string, options: { columnOffset?: number }) => void;
  activeBlockId: () => string | null;
  backspaceDeleteDisabled: () => boolean;
  showToast: (message: string, durationMs?: number) => void;
}

const STICKY_MS = 1000;

// The arrow moves between blocks, shared by every block editor.
const moves = {
  stickyColumn: 0,
  lastVerticalAt: -Infinity,
  // When the last arrow move between blocks happened: the block it activates keeps the caret
  // where the move puts it.
  lastBlockMoveAt: -Infinity,
  // A downward move on its way to the next block, which takes it when it becomes active.
  movingDown: false,
};

export function movedByArrowRecently(now = Date.now()): boolean {
  return now - moves.lastBlockMoveAt < 500;
}

function noteColumn(view: EditorView): number {
  const now = Date.now();
  const head = view.state.selection.main.head;
  if (now - moves.lastVerticalAt >= STICKY_MS) moves.stickyColumn = head - view.state.doc.lineAt(head).from;
  moves.lastVerticalAt = now;
  return moves.stickyColumn;
}

// True when the caret cannot go one visual line further up (or down) inside this editor.
function atEdge(view: EditorView, forward: boolean): boolean {
  const sel = view.state.selection.main;
  const moved = view.moveVertically(sel, forward);
  const here = view.coordsAtPos(sel.head, sel.assoc || 1);
  const there = view.coordsAtPos(moved.head, moved.assoc || 1);
  if (!here || !there) return view.state.doc.lineAt(sel.head).number === view.state.doc.lineAt(moved.head).number;
  const lineHeight = view.defaultLineHeight || 16;
  return Math.abs(here.top - there.top) <= Math.max(0.3 * lineHeight, 3);
}

// True when one visual line up (or down) leaves the caret's line: moves within a wrapped line
// come first.
function leavesLine(view: EditorView, forward: boolean): boolean {
  const sel = view.state.selection.main;
  const moved = view.moveVertically(sel, forward);
  return moved.head === sel.head || view.state.doc.lineAt(moved.head).number !== view.state.doc.lineAt(sel.head).number;
}

function intoInline(view: EditorView, lineNo: number, where: "start" | "end"): boolean {
  if (lineNo < 1 || lineNo > view.state.doc.lines) return false;
  try {
    if (!leavesLine(view, where === "start")) return false;
    const tokens = tokensOnLine(view.state.doc, lineNo);
    if (tokens.length === 0) return false;
    const token = where === "end" ? tokens[tokens.length - 1] : tokens[0];
    return focusInlineBlock(token.id, where);
  } catch {
    return false;
  }
}

export function blockBindings(host: BlockHost): KeyBinding[] {
  return [
    {
      key: "Mod-Enter",
      run: () => {
        host.createBlockAfterCurrent(host.blockId);
        return true;
      },
    },
    {
      key: "Backspace",
      run: (view) => {
        const sel = view.state.selection;
        if (sel.ranges.length !== 1 || !sel.main.empty || sel.main.head !== 0) return false;
        if (host.backspaceDeleteDisabled()) {
          host.showToast("Block deletion with backspace is disabled", 2000);
        } else if (view.state.doc.toString().trim() === "") {
          host.requestDeleteBlock(host.blockId);
        } else {
          host.mergeBlockWithPrevious(host.blockId);
        }
        return true;
      },
    },
    {
      key: "ArrowUp",
      run: (view) => {
        const line = view.state.doc.lineAt(view.state.selection.main.head);
        if (intoInline(view, line.number - 1, "end")) return true;
        const column = noteColumn(view);
        if (!atEdge(view, false)) return false;
        moves.lastBlockMoveAt = Date.now();
        host.moveToPreviousBlock(host.blockId, { columnOffset: column });
        return true;
      },
    },
    {
      key: "ArrowDown",
      run: (view) => {
        const line = view.state.doc.lineAt(view.state.selection.main.head);
        if (intoInline(view, line.number + 1, "start")) return true;
        const column = noteColumn(view);
        if (!atEdge(view, true)) return false;
        moves.lastBlockMoveAt = Date.now();
        moves.movingDown = true;
        const before = host.activeBlockId();
        host.moveToNextBlock(host.blockId, { columnOffset: column });
        if (host.activeBlockId() === before) moves.movingDown = false;
        return true;
      },
    },
  ];
}

// Run by a block editor when its block becomes active. Answers true when a downward move put
// the caret into an inline code block on the first line.
export function takeNavIntent(view: EditorView): boolean {
  if (!moves.movingDown) return false;
  moves.movingDown = false;
  const tokens = tokensOnLine(view.state.doc, 1);
  if (tokens.length === 0) return false;
  const id = tokens[0].id;
  // After the move's own caret placement, which runs on the next tick.
  setTimeout(() => focusInlineBlock(id, "start"), 0);
  return true;
}
