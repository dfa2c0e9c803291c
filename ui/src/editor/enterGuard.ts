// Enter is taken at the window, before the editor and before the browser's own line breaks:
// input methods and the platform's paragraph inputs would otherwise bypass the list rules.
// The two listeners exist while at least one block editor does.
import { Facet } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { insertNewlineKeepIndent } from "@codemirror/commands";
import { listAwareEnter } from "./listKeys";

// Set in block editors: Enter there is the list-aware one.
export const usesListEnter = Facet.define<boolean, boolean>({ combine: (v) => v.some(Boolean) });

const GUARD_MS = 120;
type Marked = EditorView & { __enterGuardAt?: number };

// Only editable text: a focused control drawn inside an editor (a checkbox, the code box's
// buttons and language selector) acts on Enter itself.
function editorOf(target: EventTarget | null): Marked | null {
  if (!(target instanceof HTMLElement) || !target.isContentEditable) return null;
  const content = target.closest(".cm-content");
  if (!content || !content.closest(".cm-editor")) return null;
  return EditorView.findFromDOM(content as HTMLElement) as Marked | null;
}

function enterAction(view: EditorView): boolean {
  try {
    // Take in text still pending in the page (the end of a composition) first.
    (view as unknown as { observer?: { forceFlush?: () => void } }).observer?.forceFlush?.();
  } catch {
    // The view reads the page on its own next turn.
  }
  return view.state.facet(usesListEnter) ? listAwareEnter(view) : insertNewlineKeepIndent(view);
}

function onKeyDown(e: KeyboardEvent): void {
  if (e.key !== "Enter" || e.shiftKey || e.metaKey || e.ctrlKey || e.altKey) return;
  const view = editorOf(e.target);
  if (!view) return;
  view.__enterGuardAt = Date.now();
  e.preventDefault();
  e.stopPropagation();
  enterAction(view);
}

function onBeforeInput(e: InputEvent): void {
  if (e.inputType !== "insertParagraph" && e.inputType !== "insertLineBreak") return;
  const view = editorOf(e.target);
  if (!view) return;
  e.preventDefault();
  e.stopPropagation();
  if (view.__enterGuardAt !== undefined && Date.now() - view.__enterGuardAt < GUARD_MS) return;
  enterAction(view);
}

let editors = 0;

// Called by every block editor when made; the answer is called when it goes.
export function holdEnterGuard(): () => void {
  if (editors++ === 0) {
    window.addEventListener("keydown", onKeyDown, true);
    window.addEventListener("beforeinput", onBeforeInput as EventListener, true);
  }
  let released = false;
  return () => {
    if (released) return;
    released = true;
    if (--editors === 0) {
      window.removeEventListener("keydown", onKeyDown, true);
      window.removeEventListener("beforeinput", onBeforeInput as EventListener, true);
    }
  };
}
