// The band at the top of the window that fixed content (the page's header) covers, as the
// page's style sheet states it in the document's scroll padding. Text the editor scrolls into
// view must land below it.
import { EditorView } from "@codemirror/view";

export function coveredTop(doc: Document = document): number {
  const pad = parseFloat(getComputedStyle(doc.documentElement).scrollPaddingTop);
  return Number.isFinite(pad) && pad > 0 ? pad : 0;
}

export const clearOfCoveredTop = EditorView.coveredMargins.of((view) => {
  const doc = view.dom.ownerDocument;
  const top = coveredTop(doc);
  return top > 0 ? { top, elt: doc.body } : null;
});
