// The find marks of one block editor: every match of the open query, the current one with a
// class of its own. The bar sends {query, current} by effect; the field keeps its marks in
// step with edits of its own text.
import { type EditorState, type Extension, StateEffect, StateField } from "@codemirror/state";
import { Decoration, type DecorationSet, EditorView } from "@codemirror/view";
import { findMatches, type TextRange } from "../lib/findMatches";

export interface FindValue {
  query: string;
  current: TextRange | null;
}

interface FindState {
  search: FindValue;
  marks: DecorationSet;
}

export const setFind = StateEffect.define<FindValue>();

const matchMark = Decoration.mark({ class: "cm-find-match" });
const currentMark = Decoration.mark({ class: "cm-find-match cm-find-current" });

// What a new editor starts with: the query of the open bar, no current match.
let openQuery = "";
export function setOpenQuery(query: string): void {
  openQuery = query;
}

function sameValue(a: FindValue, b: FindValue): boolean {
  return (
    a.query === b.query &&
    (a.current === b.current || (!!a.current && !!b.current && a.current.from === b.current.from && a.current.to === b.current.to))
  );
}

function buildMarks(state: EditorState, search: FindValue): DecorationSet {
  if (!search.query) return Decoration.none;
  const ranges = findMatches(state.doc.toString(), search.query);
  return Decoration.set(
    ranges
      .filter((r) => r.to > r.from)
      .map((r) => (search.current && r.from === search.current.from ? currentMark : matchMark).range(r.from, r.to)),
  );
}

const findState = StateField.define<FindState>({
  create(state) {
    const search = { query: openQuery, current: null };
    return { search, marks: buildMarks(state, search) };
  },
  update(value, tr) {
    let next = value;
    for (const e of tr.effects) {
      if (e.is(setFind) && !sameValue(e.value, next.search)) {
        next = { search: e.value, marks: Decoration.none };
        next.marks = buildMarks(tr.state, e.value);
      }
    }
    if (tr.docChanged && next.search.query) {
      const c = next.search.current;
      const current = c ? { from: tr.changes.mapPos(c.from, 1), to: tr.changes.mapPos(c.to, -1) } : null;
      const search = { query: next.search.query, current };
      next = { search, marks: buildMarks(tr.state, search) };
    }
    return next;
  },
  provide: (f) => EditorView.decorations.from(f, (v) => v.marks),
});

// Colours in views/find/find.css, shared with the marks in titles.
export const findField: Extension = findState;
