// The code box drawn in place of each fence token: a container that hosts the nested code
// editor and forwards the editor's requests (leave up or down, delete itself) to the block
// editor.
import { EditorSelection, StateField, type Text } from "@codemirror/state";
import { Decoration, type DecorationSet, EditorView, WidgetType } from "@codemirror/view";
import { createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { blockNavigation } from "../../stores/blockStore";
import { blockIdOf } from "../blockId";
import type { FenceToken } from "./fence";
import { fenceField, fenceTokens } from "./fenceField";
import { InlineCodeEditor } from "./InlineCodeEditor";
import { followCaret, handOverPlaceholderBox, inlineBoxes, noteInlineExit } from "./registry";

const owners = new WeakMap<HTMLElement, Mounted>();

interface Mounted {
  id: string;
  root: Root;
  nested: EditorView | null;
  stop: () => void;
}

const CONTROLS = ".language-selector, .inline-code-expand, .inline-code-collapse";
const POINTER_EVENTS = ["pointerdown", "mousedown", "mouseup", "click"] as const;

class InlineCodeWidget extends WidgetType {
  constructor(readonly id: string) {
    super();
  }

  // The same id is the same widget, so moving a token keeps its editor.
  eq(other: InlineCodeWidget): boolean {
    return other.id === this.id;
  }

  toDOM(view: EditorView): HTMLElement {
    const block = view;
    const id = this.id;
    const container = document.createElement("div");
    container.className = "inline-widget-container";
    container.setAttribute("data-block-id", id);
    const isNew = inlineBoxes.newlyCreated.delete(id);

    const onPointer = (e: Event) => {
      const target = e.target instanceof Element ? e.target : null;
      // The selector and the collapse buttons work on their own.
      if (target?.closest(CONTROLS)) return;
      const box = container.querySelector(".inline-code-block");
      const pe = e as MouseEvent;
      if (!box) return;
      const r = box.getBoundingClientRect();
      if (pe.clientX < r.left || pe.clientX > r.right || pe.clientY < r.top || pe.clientY > r.bottom) return;
      e.stopPropagation();
      e.preventDefault();
      // A cancelled pointer press sends no mouse press after it, so the press acts here.
      if (e.type !== "pointerdown" && e.type !== "mousedown") return;
      const nested = inlineBoxes.editors.get(id);
      if (!nested) return;
      const pos = nested.posAtCoords({ x: pe.clientX, y: pe.clientY }) ?? 0;
      nested.dispatch({ selection: EditorSelection.cursor(pos) });
      nested.focus();
    };
    for (const type of POINTER_EVENTS) container.addEventListener(type, onPointer, true);

    const tokenNow = () => fenceTokens(block.state).find((t) => t.id === id);

    const onExit = (direction: "up" | "down", column: number) => {
      inlineBoxes.editors.get(id)?.contentDOM.blur();
      const token = tokenNow();
      if (!token) return;
      const doc = block.state.doc;
      const line = doc.lineAt(token.from);
      if (direction === "up") {
        if (line.number === 1) {
          const blockId = blockIdOf(block.state);
          if (blockId) blockNavigation.moveToPreviousBlock(blockId, { columnOffset: column });
          return;
        }
        const at = token.from === line.from ? line.from - 1 : token.from;
        block.dispatch({ selection: EditorSelection.cursor(at) });
      } else {
        const end = doc.lineAt(token.to);
        const at = end.number === doc.lines ? doc.length : end.to + 1;
        block.dispatch({ selection: EditorSelection.cursor(at) });
      }
      block.focus();
      noteInlineExit();
      setTimeout(() => followCaret(block), 30);
    };

    // The token goes like any removal the user makes: undoable, its record kept until then.
    const onDeleteSelf = () => {
      const token = tokenNow();
      if (!token) return;
      const doc = block.state.doc;
      const line = doc.lineAt(token.from);
      const alone = (line.text.slice(0, token.from - line.from) + line.text.slice(token.to - line.from)).trim() === "";
      let change: { from: number; to: number };
      let caret: number;
      if (alone) {
        change = { from: line.from, to: line.number < doc.lines ? line.to + 1 : line.to };
        caret = line.from;
      } else {
        change = { from: token.from, to: token.to };
        caret = token.from;
      }
      block.dispatch({
        changes: change,
        selection: EditorSelection.cursor(caret),
        scrollIntoView: true,
        userEvent: "delete",
      });
      block.focus();
    };

    const root = createRoot(container);
    root.render(
      createElement(InlineCodeEditor, {
        id,
        isNew,
        blockView: block,
        onExit,
        onReady: (nested: EditorView) => {
          inlineBoxes.editors.set(id, nested);
          const mounted = owners.get(container);
          if (mounted) mounted.nested = nested;
        },
        onDeleteSelf,
      }),
    );
    owners.set(container, {
      id,
      root,
      nested: null,
      stop: () => {
        for (const type of POINTER_EVENTS) container.removeEventListener(type, onPointer, true);
      },
    });
    return container;
  }

  destroy(dom: HTMLElement): void {
    const mounted = owners.get(dom);
    if (!mounted) return;
    owners.delete(dom);
    mounted.stop();
    handOverPlaceholderBox(mounted.id);
    // A newer widget for the same id (the block's editor was made again) keeps its entry.
    if (inlineBoxes.editors.get(mounted.id) === mounted.nested) inlineBoxes.editors.delete(mounted.id);
    inlineBoxes.newlyCreated.delete(mounted.id);
    // Unmounting during the block editor's own update would nest two renders.
    queueMicrotask(() => mounted.root.unmount());
  }

  ignoreEvent(): boolean {
    return true;
  }

  get estimatedHeight(): number {
    return 120;
  }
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

// The code boxes of the fence field's tokens. While a change touches no line with a token,
// the boxes only move with the text.
export const fenceWidgets = StateField.define<DecorationSet>({
  create(state) {
    return decorate(state.doc, fenceTokens(state));
  },
  update(boxes, tr) {
    if (!tr.docChanged) return boxes;
    const fence = tr.state.field(fenceField);
    return fence.moved ? boxes.map(tr.changes) : decorate(tr.newDoc, fence.tokens);
  },
  provide: (f) => EditorView.decorations.from(f),
});
