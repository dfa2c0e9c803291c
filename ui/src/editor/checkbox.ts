// Bare checkboxes "[ ]" / "[x]" drawn as clickable boxes, and the input rules that keep their
// text in one shape: a typed "- [ ]" becomes "[ ] ", and a box is followed by exactly one space.
import { EditorSelection, EditorState, type Extension, RangeSetBuilder, StateEffect, type Transaction } from "@codemirror/state";
import { Decoration, type DecorationSet, EditorView, ViewPlugin, type ViewUpdate, WidgetType } from "@codemirror/view";
import { isDarkScheme, onSchemeChange } from "../lib/colorScheme";
import { bareCheckboxLine, boxWithoutGap, checkboxBox, toggledBox, wideBoxGap } from "./lists";

const SVG_NS = "http://www.w3.org/2000/svg";

const schemeChanged = StateEffect.define<null>();

function toggle(view: EditorView, at: number, checked: boolean): void {
  view.dispatch({ changes: toggledBox(view.state.doc, at, checked), userEvent: "input" });
}

class CheckboxWidget extends WidgetType {
  constructor(
    readonly isChecked: boolean,
    readonly checkboxStartPos: number,
    readonly isDark: boolean,
  ) {
    super();
  }
  readonly checkedPattern = "[x]";
  readonly uncheckedPattern = "[ ]";

  eq(other: CheckboxWidget): boolean {
    return other.isChecked === this.isChecked && other.checkboxStartPos === this.checkboxStartPos && other.isDark === this.isDark;
  }

  toDOM(view: EditorView): HTMLElement {
    const outer = document.createElement("span");
    outer.className = "cm-todo-checkbox-container";
    outer.setAttribute("role", "checkbox");
    outer.setAttribute("aria-checked", String(this.isChecked));
    outer.tabIndex = 0;
    const box = document.createElement("span");
    box.className = `cm-todo-checkbox ${this.isChecked ? "checked" : "unchecked"}`;
    if (this.isChecked) {
      const svg = document.createElementNS(SVG_NS, "svg");
      svg.setAttribute("viewBox", "0 0 12 10");
      svg.setAttribute("width", "12");
      svg.setAttribute("height", "10");
      const path = document.createElementNS(SVG_NS, "path");
      path.setAttribute("d", "M10.5 2L4.5 8L1.5 5");
      path.setAttribute("fill", "none");
      path.setAttribute("stroke", "currentColor");
      path.setAttribute("stroke-width", "2.2");
      path.setAttribute("stroke-linecap", "round");
      path.setAttribute("stroke-linejoin", "round");
      svg.appendChild(path);
      box.appendChild(svg);
    }
    outer.appendChild(box);
    const activate = (e: Event) => {
      e.preventDefault();
      e.stopPropagation();
      box.classList.add("pressed");
      setTimeout(() => box.classList.remove("pressed"), 100);
      // The widget may have moved since it was drawn: ask the view where it is now.
      let at = this.checkboxStartPos;
      try {
        at = view.posAtDOM(outer);
      } catch {
        // Keep the drawn position.
      }
      toggle(view, at, !this.isChecked);
    };
    outer.addEventListener("mousedown", (e) => e.preventDefault());
    outer.addEventListener("click", activate);
    outer.addEventListener("keydown", (e) => {
      if (e.key === " " || e.key === "Enter") activate(e);
    });
    return outer;
  }

  ignoreEvent(): boolean {
    return true;
  }
}

function buildCheckboxes(view: EditorView): DecorationSet {
  const builder = new RangeSetBuilder<Decoration>();
  const doc = view.state.doc;
  const dark = isDarkScheme();
  for (const { from, to } of view.visibleRanges) {
    for (let pos = from; pos <= to; ) {
      const line = doc.lineAt(pos);
      const box = checkboxBox(line.text);
      if (box) {
        const n = box.to + 1;
        builder.add(line.from, line.from, Decoration.line({ attributes: { style: `text-indent:-${n}ch;padding-left:${n}ch` } }));
        builder.add(
          line.from + box.from,
          line.from + box.to,
          Decoration.replace({ widget: new CheckboxWidget(box.checked, line.from + box.from, dark) }),
        );
      }
      pos = line.to + 1;
    }
  }
  return builder.finish();
}

export const checkboxWidgets: Extension = ViewPlugin.fromClass(
  class {
    decorations: DecorationSet;
    private readonly stop: () => void;
    constructor(view: EditorView) {
      this.decorations = buildCheckboxes(view);
      this.stop = onSchemeChange(() => view.dispatch({ effects: schemeChanged.of(null) }));
    }
    update(u: ViewUpdate) {
      const scheme = u.transactions.some((tr) => tr.effects.some((e) => e.is(schemeChanged)));
      if (u.docChanged || u.viewportChanged || scheme) this.decorations = buildCheckboxes(u.view);
    }
    destroy() {
      this.stop();
    }
  },
  { decorations: (v) => v.decorations },
);

function insertedText(tr: Transaction): string {
  let text = "";
  tr.changes.iterChanges((_a, _b, _c, _d, inserted) => {
    text += inserted.toString();
  });
  return text;
}

// "- [ ]" plus a space becomes "[ ] " (also while composing); outside a composition the gap
// after a box shrinks to one space.
export const checkboxInputRule: Extension = EditorState.transactionFilter.of((tr) => {
  if (!tr.docChanged || !tr.isUserEvent("input.type")) return tr;
  const typed = insertedText(tr);
  const head = tr.newSelection.main.head;
  const line = tr.newDoc.lineAt(head);
  // With the closing bracket added automatically, a space typed inside "[]" leaves the "]"
  // after the caret: the box is complete only once the user has typed past it.
  const caretAtEnd = line.text.slice(head - line.from).trim() === "";
  if (typed.includes(" ") && caretAtEnd) {
    const bare = bareCheckboxLine(line.text);
    if (bare !== null) {
      return [
        tr,
        {
          changes: { from: line.from, to: line.to, insert: bare },
          selection: EditorSelection.cursor(line.from + bare.length),
          sequential: true,
        },
      ];
    }
  }
  if (tr.isUserEvent("input.type.compose")) return tr;
  const gap = wideBoxGap(line.text);
  if (gap) return [tr, { changes: { from: line.from + gap.from, to: line.from + gap.to }, sequential: true }];
  return tr;
});

// At the end of a composition the caret's line is repaired: one space after a box.
export const checkboxCompositionRule: Extension = EditorView.domEventHandlers({
  compositionend: (_e, view) => {
    setTimeout(() => {
      try {
        const head = view.state.selection.main.head;
        const line = view.state.doc.lineAt(head);
        const gap = wideBoxGap(line.text);
        if (gap) {
          const removed = gap.to - gap.from;
          const caret = head - line.from >= gap.to ? head - removed : head;
          view.dispatch({ changes: { from: line.from + gap.from, to: line.from + gap.to }, selection: { anchor: caret } });
          return;
        }
        const at = boxWithoutGap(line.text);
        if (at !== null) {
          const caret = head - line.from >= at ? head + 1 : head;
          view.dispatch({ changes: { from: line.from + at, insert: " " }, selection: { anchor: caret } });
        }
      } catch {
        // The editor may be gone; nothing to repair then.
      }
    }, 0);
    return false;
  },
});
