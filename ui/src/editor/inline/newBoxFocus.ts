// Where the focus goes for a code box just made by three backticks, all in one place. Until
// the box is drawn and focused (its record is made first, and a box typed in the today
// placeholder moves to the block made from it), the focus is nowhere or in that block's text:
// keys typed meanwhile belong to the box, not to the note. The box taking the focus, a click
// anywhere or a few seconds end this; a box that moves from the placeholder to the new block
// waits once more there, and the new block's focus goes on into it.
import { EditorSelection } from "@codemirror/state";
import type { EditorView } from "@codemirror/view";
import { inlineBoxes, typedForBox } from "./registry";

const NEW_BOX_MS = 5000;
const AWAITING_PARENT_MS = 60_000;
const ARRIVAL_FOCUS_MS = 1500;

const focus = {
  // Boxes not yet typed in, with the block editor they stand in and until when.
  newBoxes: new Map<string, { owner: EditorView; until: number }>(),
  // What was typed for each box before it was drawn.
  earlyInput: new Map<string, string>(),
  // Until when the focus of a block made from the placeholder goes on into its new code box.
  onArrival: new Map<string, number>(),
  keysHooked: false,
};

function typedCharacter(e: KeyboardEvent): string | null {
  if (e.defaultPrevented || e.isComposing || e.ctrlKey || e.metaKey || e.altKey) return null;
  return [...e.key].length === 1 ? e.key : null;
}

function takeTypedKey(e: KeyboardEvent): void {
  if (focus.newBoxes.size === 0) return;
  const text = typedCharacter(e);
  if (text === null) return;
  const active = document.activeElement;
  const now = Date.now();
  for (const [id, box] of [...focus.newBoxes]) {
    if (now > box.until || !box.owner.dom.isConnected) {
      focus.newBoxes.delete(id);
      continue;
    }
    const nested = inlineBoxes.editors.get(id);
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
      focus.earlyInput.set(id, (focus.earlyInput.get(id) ?? "") + text);
    }
    return;
  }
}

function expectNewBox(id: string, owner: EditorView, ms: number): void {
  focus.newBoxes.set(id, { owner, until: Date.now() + ms });
  if (focus.keysHooked) return;
  focus.keysHooked = true;
  window.addEventListener("keydown", takeTypedKey, true);
  window.addEventListener("pointerdown", () => focus.newBoxes.clear(), true);
}

// A box made in a stored block's text.
export function expectBox(id: string, owner: EditorView): void {
  expectNewBox(id, owner, NEW_BOX_MS);
}

// A box made in the today placeholder: it waits for the block made from it.
export function expectBoxInPlaceholder(id: string, owner: EditorView): void {
  focus.onArrival.set(id, Date.now() + AWAITING_PARENT_MS);
  expectNewBox(id, owner, AWAITING_PARENT_MS);
}

// The placeholder's box arrived in the block made from it, whose editor is `owner`.
export function boxArrived(id: string, owner: EditorView): void {
  if (!focus.onArrival.has(id)) return;
  focus.onArrival.set(id, Date.now() + ARRIVAL_FOCUS_MS);
  expectNewBox(id, owner, NEW_BOX_MS);
}

export function anyArrivalPending(): boolean {
  return focus.onArrival.size > 0;
}

// True while the code box of this id is to take the focus when it appears; the first edit in
// it ends that.
export function wantsArrivalFocus(id: string, edited = false): boolean {
  const until = focus.onArrival.get(id);
  if (until === undefined) return false;
  if (edited || Date.now() > until) {
    focus.onArrival.delete(id);
    return false;
  }
  return true;
}

export function newBoxFocused(id: string): void {
  focus.newBoxes.delete(id);
}

// What was typed for this code box before it was drawn.
export function takeEarlyInput(id: string): string {
  const text = focus.earlyInput.get(id) ?? "";
  focus.earlyInput.delete(id);
  return text;
}
