// One block's editor: made from the cached text when the view is shown, registered under the
// block id, reporting every user change to the data layer and taking reloaded text as one
// minimal change.
import { EditorSelection, EditorState } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { type BlockEditorHost, applyExternalText, blockEditorExtensions } from "../../editor/blockEditor";
import { movedByArrowRecently, takeNavIntent } from "../../editor/blockKeys";
import { holdEnterGuard } from "../../editor/enterGuard";
import { installInlineGlobals } from "../../editor/inline/globals";
import { attachAddressClicks } from "../../editor/links";
import "../../editor/editor.css";
import { blockNavigation, useBlockStore } from "../../stores/blockStore";
import { getDisableBackspaceDelete } from "../../stores/preferences";
import { showToast } from "../../stores/toastStore";
import type { BlockEditor as BlockEditorView, BlockRecord } from "../../stores/types";

installInlineGlobals();

// Editors exist only for blocks near the view (and for the active one): a timeline of
// thousands of blocks would otherwise keep thousands of editors measuring on every scroll.
// Far blocks show their text as plain text of the same look until they come near. Nearness is
// found on scroll and resize by a binary search over the wrappers in document order (the
// timeline is one column), so typing costs nothing here and a check reads few positions.
const NEAR_PX = 1500;
const watchers = new Map<Element, (near: boolean) => void>();
let nearNow = new Set<Element>();
let checkQueued = false;

function checkNearness(): void {
  checkQueued = false;
  const all = document.querySelectorAll(".block-editor-wrapper");
  const top = -NEAR_PX;
  const bottom = window.innerHeight + NEAR_PX;
  let lo = 0;
  let hi = all.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (all[mid].getBoundingClientRect().bottom < top) lo = mid + 1;
    else hi = mid;
  }
  const next = new Set<Element>();
  for (let i = lo; i < all.length && i < lo + 500; i++) {
    const r = all[i].getBoundingClientRect();
    if (r.top > bottom) break;
    next.add(all[i]);
  }
  for (const el of nearNow) if (!next.has(el)) watchers.get(el)?.(false);
  for (const el of next) if (!nearNow.has(el)) watchers.get(el)?.(true);
  nearNow = next;
}

function queueCheck(): void {
  if (checkQueued) return;
  checkQueued = true;
  requestAnimationFrame(checkNearness);
}

function watchNearness(el: Element, onChange: (near: boolean) => void): () => void {
  if (watchers.size === 0) {
    window.addEventListener("scroll", queueCheck, { passive: true });
    window.addEventListener("resize", queueCheck);
  }
  watchers.set(el, onChange);
  queueCheck();
  return () => {
    watchers.delete(el);
    nearNow.delete(el);
    queueCheck();
    if (watchers.size === 0) {
      window.removeEventListener("scroll", queueCheck);
      window.removeEventListener("resize", queueCheck);
    }
  };
}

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
  };
}

// A far block's text, of the same look as its editor, until the editor is made.
function FarText({ text }: { text: string }) {
  return <div className="block-editor-far">{text || "\u00a0"}</div>;
}

export function BlockEditor({ block, isActive }: { block: BlockRecord; isActive: boolean }) {
  const wrapper = useRef<HTMLDivElement>(null);
  const viewRef = useRef<BlockEditorView | null>(null);
  const activatedBefore = useRef(false);
  const revision = useBlockStore((s) => s.externalRevisions[block.blockId] ?? 0);
  const { blockId, assignedDate } = block;
  const [near, setNear] = useState(false);
  // Once made, an editor stays while it holds the focus, so typing is never cut off.
  const live = near || isActive || (viewRef.current?.hasFocus ?? false);

  useEffect(() => {
    const el = wrapper.current;
    return el ? watchNearness(el, setNear) : undefined;
  }, []);

  // A layout effect: the editor is registered before the data layer's next-tick focus work.
  useLayoutEffect(() => {
    const el = wrapper.current;
    if (!el || !live) return;
    const store = useBlockStore.getState();
    const previous = store.blockRefs.get(blockId);
    if (previous) destroyOnce(previous);
    const view = new EditorView({
      parent: el,
      state: EditorState.create({ doc: store.getBlockContent(blockId), extensions: blockEditorExtensions(hostFor(blockId)) }),
    }) as BlockEditorView;
    view._currentBlockId = blockId;
    view._currentAssignedDate = assignedDate;
    viewRef.current = view;
    activatedBefore.current = false;
    store.setBlockRef(blockId, view);
    const releaseGuard = holdEnterGuard();
    const detachClicks = attachAddressClicks(el, () => viewRef.current);
    return () => {
      detachClicks();
      releaseGuard();
      const s = useBlockStore.getState();
      if (s.blockRefs.get(blockId) === view) s.deleteBlockRef(blockId);
      if (viewRef.current === view) viewRef.current = null;
      destroyOnce(view);
    };
  }, [blockId, assignedDate, live]);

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
    if (takeNavIntent(view) || movedByArrowRecently()) return;
    view.focus();
    if (first) view.dispatch({ selection: EditorSelection.cursor(view.state.doc.length) });
  }, [isActive, blockId, assignedDate]);

  return (
    <div ref={wrapper} className="block-editor-wrapper">
      {!live && <FarText text={useBlockStore.getState().getBlockContent(blockId)} />}
    </div>
  );
}
