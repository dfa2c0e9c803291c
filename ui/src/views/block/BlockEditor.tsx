// One block's editor: made from the cached text when the view is shown, registered under the
// block id, reporting every user change to the data layer and taking reloaded text as one
// minimal change.
import { EditorSelection, EditorState, StateEffect } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { useEffect, useLayoutEffect, useRef } from "react";
import {
  type BlockEditorHost,
  applyExternalText,
  blockEditorExtensions,
  takeKeptSelection,
} from "../../editor/blockEditor";
import { blockIdOf } from "../../editor/blockId";
import { movedByArrowRecently, takeNavIntent } from "../../editor/blockKeys";
import { holdEnterGuard } from "../../editor/enterGuard";
import { attachAddressClicks } from "../../editor/links";
import "../../editor/editor.css";
import { blockNavigation, getCacheEntry, useBlockStore } from "../../stores/blockStore";
import { keepEditorState, takeEditorState } from "../../stores/editorStates";
import { isHidden } from "../../stores/predicates";
import { getDisableBackspaceDelete } from "../../stores/preferences";
import { showToast } from "../../stores/toastStore";
import { type BlockRecord, PLACEHOLDER_ID } from "../../lib/records";
import { findActions } from "../find/findStore";

const destroyed = new WeakSet<EditorView>();
function destroyOnce(view: EditorView): void {
  if (destroyed.has(view)) return;
  destroyed.add(view);
  view.destroy();
}

function hostFor(blockId: string): BlockEditorHost {
  const store = useBlockStore.getState;
  return {
    blockId,
    ...blockNavigation,
    activeBlockId: () => store().activeBlockId,
    backspaceDeleteDisabled: getDisableBackspaceDelete,
    showToast,
    onUserChange: (text) => store().saveBlockContent(blockId, text),
    onFocus: () => {
      if (store().activeBlockId !== blockId) store().setActiveBlockId(blockId);
    },
    onReady: findActions.editorReady,
  };
}

// A kept state handed over from the today placeholder carries the placeholder's bindings: it
// takes this block's, keeping its text, selection and undo history.
function ownState(state: EditorState, blockId: string): EditorState {
  if (blockIdOf(state) === blockId) return state;
  return state.update({ effects: StateEffect.reconfigure.of(blockEditorExtensions(hostFor(blockId))) }).state;
}

export function BlockEditor({ block, isActive }: { block: BlockRecord; isActive: boolean }) {
  const wrapper = useRef<HTMLDivElement>(null);
  const viewRef = useRef<EditorView | null>(null);
  const activatedBefore = useRef(false);
  const revision = useBlockStore((s) => s.externalRevisions[block.blockId] ?? 0);
  const { blockId, assignedDate } = block;
  const latest = useRef(block);
  latest.current = block;

  // A layout effect: the editor is registered before the data layer's next-tick focus work.
  useLayoutEffect(() => {
    const el = wrapper.current;
    if (!el) return;
    const store = useBlockStore.getState();
    const previous = store.blockRefs.get(blockId);
    if (previous) destroyOnce(previous);
    const text = store.getBlockContent(blockId);
    // The block's card was drawn before in this page life: its editor comes back as it was.
    const kept = blockId === PLACEHOLDER_ID ? undefined : takeEditorState(blockId);
    const view = new EditorView({
      parent: el,
      state: kept
        ? ownState(kept.state, blockId)
        : EditorState.create({ doc: text, extensions: blockEditorExtensions(hostFor(blockId)) }),
    });
    viewRef.current = view;
    activatedBefore.current = !!kept;
    store.setBlockRef(blockId, view);
    if (kept) {
      // Text reloaded while the card was away arrives as it would have in a live editor.
      if (view.state.doc.toString() !== text) applyExternalText(view, text);
      if (kept.scrollTop || kept.scrollLeft) {
        view.scrollDOM.scrollTop = kept.scrollTop;
        view.scrollDOM.scrollLeft = kept.scrollLeft;
      }
      if (kept.hadFocus && store.activeBlockId === blockId) view.contentDOM.focus({ preventScroll: true });
    }
    const releaseGuard = holdEnterGuard();
    const detachClicks = attachAddressClicks(el, () => viewRef.current);
    return () => {
      detachClicks();
      releaseGuard();
      const s = useBlockStore.getState();
      if (s.blockRefs.get(blockId) === view) s.deleteBlockRef(blockId);
      if (viewRef.current === view) viewRef.current = null;
      // Kept only while the block is still listed and shown (a deleted block's entry is gone).
      if (blockId !== PLACEHOLDER_ID && !destroyed.has(view) && !isHidden(latest.current) && getCacheEntry(blockId)) {
        keepEditorState(blockId, {
          state: view.state,
          scrollTop: view.scrollDOM.scrollTop,
          scrollLeft: view.scrollDOM.scrollLeft,
          hadFocus: view.hasFocus,
        });
      }
      destroyOnce(view);
    };
  }, [blockId, assignedDate]);

  // Reloaded text: applied at once, or right after an input-method composition ends.
  const seenRevision = useRef(revision);
  useEffect(() => {
    if (seenRevision.current === revision) return;
    seenRevision.current = revision;
    const view = viewRef.current;
    if (!view) return;
    const apply = () => {
      if (viewRef.current !== view) return;
      const text = useBlockStore.getState().getExternalContent(blockId);
      if (text !== null && text !== view.state.doc.toString()) applyExternalText(view, text);
    };
    if (!view.composing) return apply();
    const onEnd = () => {
      view.contentDOM.removeEventListener("compositionend", onEnd);
      setTimeout(apply, 0);
    };
    view.contentDOM.addEventListener("compositionend", onEnd);
    return () => view.contentDOM.removeEventListener("compositionend", onEnd);
  }, [revision, blockId]);

  useLayoutEffect(() => {
    if (!isActive) return;
    const view = viewRef.current;
    if (!view) return;
    const first = !activatedBefore.current;
    activatedBefore.current = true;
    const keepSelection = takeKeptSelection(view);
    if (takeNavIntent(view) || movedByArrowRecently()) return;
    view.focus();
    if (first && !keepSelection) view.dispatch({ selection: EditorSelection.cursor(view.state.doc.length) });
  }, [isActive, blockId, assignedDate]);

  return <div ref={wrapper} className="block-editor-wrapper" />;
}
