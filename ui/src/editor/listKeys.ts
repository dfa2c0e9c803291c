// Key bindings and line styling for list items: list-aware Enter, Tab on numbered items, the
// start of an item's text, removing checkboxes, and hanging indentation of wrapped items.
import { EditorSelection, type Extension, RangeSetBuilder } from "@codemirror/state";
import {
  Decoration,
  type DecorationSet,
  EditorView,
  ViewPlugin,
  type ViewUpdate,
  type Command,
} from "@codemirror/view";
import { cursorLineBoundaryBackward, insertNewlineAndIndent, selectLineBoundaryBackward } from "@codemirror/commands";
import { checkboxBackspace, checkboxDelete, listEnter, listItemAt, numberedIndent, visualWidth, type EditPlan } from "./lists";

function applyPlan(view: EditorView, plan: EditPlan, userEvent: string): void {
  view.dispatch({
    changes: plan.changes,
    selection: plan.cursor >= 0 ? EditorSelection.cursor(plan.cursor) : undefined,
    scrollIntoView: true,
    userEvent,
  });
}

// Enter on a list item continues, ends or outdents the list; elsewhere a plain new line.
export const listAwareEnter: Command = (view) => {
  const sel = view.state.selection;
  if (sel.ranges.length === 1 && sel.main.empty) {
    const plan = listEnter(view.state.doc, sel.main.head);
    if (plan) {
      applyPlan(view, plan, "input");
      return true;
    }
  }
  return insertNewlineAndIndent(view);
};

function numberedTab(outdent: boolean): Command {
  return (view) => {
    const sel = view.state.selection;
    if (sel.ranges.length !== 1) return false;
    const doc = view.state.doc;
    const line = doc.lineAt(sel.main.from);
    if (doc.lineAt(sel.main.to).number !== line.number) return false;
    const plan = numberedIndent(doc, line.number, outdent);
    if (!plan) return false;
    if (plan.changes.length > 0) {
      // Keep the caret on the same character of the item.
      const changes = view.state.changes(plan.changes);
      view.dispatch({ changes, selection: sel.map(changes, 1), userEvent: "input.indent" });
    }
    return true;
  };
}

function sameVisualLine(view: EditorView, a: number, b: number): boolean {
  const ca = view.coordsAtPos(a, 1);
  const cb = view.coordsAtPos(b, -1);
  if (!ca || !cb) return view.state.doc.lineAt(a).number === view.state.doc.lineAt(b).number;
  const lineHeight = view.defaultLineHeight || 16;
  return Math.abs(ca.top - cb.top) <= Math.max(0.3 * lineHeight, 3);
}

// Mod-ArrowLeft goes first to the start of the item's text, then to the line start.
function itemTextStart(extend: boolean): Command {
  return (view) => {
    const sel = view.state.selection.main;
    const fallback = extend ? selectLineBoundaryBackward : cursorLineBoundaryBackward;
    if (!extend && !sel.empty) return fallback(view);
    const line = view.state.doc.lineAt(sel.head);
    const item = listItemAt(view.state.doc, line.number);
    if (item) {
      const textStart = line.from + item.fullMatch.length;
      if (sel.head > textStart && sameVisualLine(view, textStart, sel.head)) {
        view.dispatch({
          selection: extend ? EditorSelection.range(sel.anchor, textStart) : EditorSelection.cursor(textStart),
          scrollIntoView: true,
          userEvent: "select",
        });
        return true;
      }
    }
    return fallback(view);
  };
}

function checkboxKey(plan: (view: EditorView) => EditPlan | null, userEvent: string): Command {
  return (view) => {
    const sel = view.state.selection;
    if (sel.ranges.length !== 1 || !sel.main.empty) return false;
    const p = plan(view);
    if (!p) return false;
    applyPlan(view, p, userEvent);
    return true;
  };
}

export const listHighBindings = [
  { key: "Tab", run: numberedTab(false), shift: numberedTab(true) },
  { key: "Mod-ArrowLeft", run: itemTextStart(false), shift: itemTextStart(true) },
  { key: "Backspace", run: checkboxKey((v) => checkboxBackspace(v.state.doc, v.state.selection.main.head), "delete.backward") },
  { key: "Delete", run: checkboxKey((v) => checkboxDelete(v.state.doc, v.state.selection.main.head), "delete.forward") },
];

// Wrapped lines of a list item start under the item's text.
function hangingIndents(view: EditorView): DecorationSet {
  const builder = new RangeSetBuilder<Decoration>();
  const doc = view.state.doc;
  for (const { from, to } of view.visibleRanges) {
    for (let pos = from; pos <= to; ) {
      const line = doc.lineAt(pos);
      const item = listItemAt(doc, line.number);
      if (item && item.type !== "checkbox") {
        const n = visualWidth(item.fullMatch);
        builder.add(line.from, line.from, Decoration.line({ attributes: { style: `text-indent:-${n}ch;padding-left:${n}ch` } }));
      }
      pos = line.to + 1;
    }
  }
  return builder.finish();
}

export const hangingIndentation: Extension = ViewPlugin.fromClass(
  class {
    decorations: DecorationSet;
    constructor(view: EditorView) {
      this.decorations = hangingIndents(view);
    }
    update(u: ViewUpdate) {
      if (u.docChanged || u.viewportChanged) this.decorations = hangingIndents(u.view);
    }
  },
  { decorations: (v) => v.decorations },
);
