// The background work of the window: sync events, reloads, the idle lock, month tracking and
// caret-follow scrolling.
import type { EditorView } from "@codemirror/view";
import { useEffect, useRef, useState } from "react";
import { listen, type Unlisten } from "../../bridge";
import { inlineBoxes } from "../../editor/inline/registry";
import {
  caretScrollDelta,
  currentAnchor,
  IDLE_CHECK_MS,
  isIdle,
  msUntilNextMidnight,
  shouldTouch,
  syncEventAction,
} from "../../lib/timing";
import { useBlockStore } from "../../stores/blockStore";
import { vaultActions } from "../../stores/vaultActions";
import { useVaultStore } from "../../stores/vaultStore";


export function useSyncEvents(onRemoteChangesApplied: () => void, onStartupSyncComplete: () => void): boolean {
  const [startupSyncInProgress, setInProgress] = useState(false);
  const callbacks = useRef({ onRemoteChangesApplied, onStartupSyncComplete });
  callbacks.current = { onRemoteChangesApplied, onStartupSyncComplete };
  useEffect(() => {
    let mounted = true;
    let stop: Unlisten | undefined;
    listen<unknown>("sync-event", (payload) => {
      if (!mounted) return;
      const action = syncEventAction(payload);
      if (action === "startupStarted") setInProgress(true);
      if (action === "startupCompleted" || action === "startupFailed") setInProgress(false);
      if (action === "startupCompleted") callbacks.current.onStartupSyncComplete();
      if (action === "remoteChanges") callbacks.current.onRemoteChangesApplied();
    }).then(
      (off) => {
        if (mounted) stop = off;
        else off();
      },
      (e) => console.error("Failed to listen for sync events:", e),
    );
    return () => {
      mounted = false;
      stop?.();
    };
  }, []);
  return startupSyncInProgress;
}

export function useMidnightReload(callback: () => void): void {
  const cb = useRef(callback);
  cb.current = callback;
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout>;
    const arm = () => {
      timer = setTimeout(() => {
        cb.current();
        arm();
      }, msUntilNextMidnight(new Date()));
    };
    arm();
    return () => clearTimeout(timer);
  }, []);
}

export function useVisibleReload(callback: () => void): void {
  const cb = useRef(callback);
  cb.current = callback;
  useEffect(() => {
    const onChange = () => {
      if (document.visibilityState === "visible") cb.current();
    };
    document.addEventListener("visibilitychange", onChange);
    return () => document.removeEventListener("visibilitychange", onChange);
  }, []);
}

export function useIdleLock(): void {
  const unlocked = useVaultStore((s) => s.unlocked);
  useEffect(() => {
    if (!unlocked) return;
    let lastActivity = Date.now();
    let lastTouch = lastActivity;
    const onInput = () => {
      const now = Date.now();
      lastActivity = now;
      if (shouldTouch(now, lastTouch)) {
        lastTouch = now;
        void vaultActions.touch();
      }
    };
    const events = ["keydown", "pointerdown", "pointermove", "wheel"] as const;
    for (const e of events) window.addEventListener(e, onInput, { passive: true });
    const interval = setInterval(() => {
      if (isIdle(Date.now(), lastActivity)) void vaultActions.lock();
    }, IDLE_CHECK_MS);
    const onVisibility = () => {
      if (document.visibilityState === "hidden") void vaultActions.lock();
    };
    document.addEventListener("visibilitychange", onVisibility);
    // The back end may have locked by itself: a sealed block in a reload says so.
    const unsubscribe = useBlockStore.subscribe((s, prev) => {
      if (s.blocks !== prev.blocks && s.blocks.some((b) => b.isSealed)) void vaultActions.touch();
    });
    return () => {
      for (const e of events) window.removeEventListener(e, onInput);
      clearInterval(interval);
      document.removeEventListener("visibilitychange", onVisibility);
      unsubscribe();
    };
  }, [unlocked]);
}

const ANCHOR_LINE_PX = 80;

export function useMonthTracking(
  initialYear: number,
  initialMonth: string,
  dateKeysJoined: string,
): { currentYear: number; currentMonth: string } {
  const [state, setState] = useState({ currentYear: initialYear, currentMonth: initialMonth });
  useEffect(() => {
    // Only the days near the view are in the document, and which they are changes with the
    // scroll: the anchors are read again at each recomputation (a handful of elements).
    const recompute = () => {
      const anchors = document.querySelectorAll<HTMLElement>("[data-year-month]");
      if (anchors.length === 0) return;
      const i = currentAnchor((k) => anchors[k].getBoundingClientRect().top, anchors.length, ANCHOR_LINE_PX);
      const [year, month] = (anchors[i].dataset.yearMonth ?? "").split("-");
      const y = Number(year);
      setState((s) => (s.currentYear === y && s.currentMonth === month ? s : { currentYear: y, currentMonth: month }));
    };
    recompute();
    let frame = 0;
    const onScroll = () => {
      if (frame) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        recompute();
      });
    };
    window.addEventListener("scroll", onScroll, { passive: true });
    // Days drawn after the scroll that brought them (a jump lands before its rows are drawn)
    // count as well.
    const list = document.querySelector(".timeline-list");
    const drawn = list ? new MutationObserver(onScroll) : null;
    if (list) drawn?.observe(list, { childList: true });
    return () => {
      window.removeEventListener("scroll", onScroll);
      drawn?.disconnect();
      if (frame) cancelAnimationFrame(frame);
    };
  }, [dateKeysJoined]);
  return state;
}

const CARET_KEYS = new Set(["ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Home", "End", "PageUp", "PageDown", "Tab"]);
const EDITOR_TRANSITION_MS = 200;
const INLINE_EXIT_MS = 300;
const NAVIGATION_DELAY_MS = 10;
const SCROLL_TRANSITION_MS = 300;

// The nested code editor keeps its own caret in view.
const inInlineWidget = () => !!document.activeElement?.closest?.(".inline-widget-container");

export function useCaretFollowScroll(
  getEditor: () => EditorView | undefined,
  minViewportRatio: number,
  maxViewportRatio: number,
): void {
  useEffect(() => {
    let editor: EditorView | undefined;
    let changedAt = 0;
    const refresh = () => {
      const now = getEditor();
      if (now !== editor) {
        editor = now;
        changedAt = Date.now();
      }
    };
    refresh();
    let scrollTimer: ReturnType<typeof setTimeout> | undefined;
    // While our own smooth scroll runs, the keys it follows start no other.
    let scrolling = false;
    // Only keys typed into the active editor move its caret: the active card may be far away
    // while the focus is elsewhere (a setting's list, the find bar).
    const onKey = (e: KeyboardEvent) => {
      if (!CARET_KEYS.has(e.key)) return;
      if (inInlineWidget() || scrolling) return;
      refresh();
      const before = editor;
      if (!before?.hasFocus) return;
      setTimeout(() => {
        if (scrolling) return;
        refresh();
        const now = Date.now();
        if (!editor?.hasFocus || now - changedAt < EDITOR_TRANSITION_MS) return;
        if (now - inlineBoxes.lastExitAt < INLINE_EXIT_MS) return;
        if (editor !== before) return;
        const rect = editor.coordsAtPos(editor.state.selection.main.head);
        if (!rect) return;
        const delta = caretScrollDelta(rect.top, rect.bottom, window.innerHeight, minViewportRatio, maxViewportRatio);
        if (delta === 0) return;
        scrolling = true;
        window.scrollBy({ top: delta, behavior: "smooth" });
        clearTimeout(scrollTimer);
        scrollTimer = setTimeout(() => {
          scrolling = false;
        }, SCROLL_TRANSITION_MS);
      }, NAVIGATION_DELAY_MS);
    };
    document.addEventListener("focusin", refresh);
    document.addEventListener("focusout", refresh);
    window.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("focusin", refresh);
      document.removeEventListener("focusout", refresh);
      window.removeEventListener("keydown", onKey);
      clearTimeout(scrollTimer);
    };
  }, [getEditor, minViewportRatio, maxViewportRatio]);
}
