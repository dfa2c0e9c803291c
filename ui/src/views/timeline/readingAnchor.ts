// Keeps the reading place: the row at the top of the window (the first one reaching below the
// fixed header) stays where it is on the screen through every change of heights under it: a
// new font size or width, rows measured after they were estimated, rows that come or go above
// it in a reload. Only a scroll moves it: the user's, or one the page makes on purpose (a view
// switch, the caret, find), which then sets the new place.
import type { Virtualizer } from "@tanstack/react-virtual";
import { type RefObject, useCallback, useEffect, useLayoutEffect, useRef } from "react";
import { coveredTop } from "../../editor/coveredTop";

interface Anchor {
  key: string;
  // How far the row's top is below the header's bottom (which moves with the font size), and
  // the window's scroll position when it was there.
  top: number;
  scrollY: number;
}

// Where a row shows: its card (or divider), without the room around it, which scales with the
// font size on its own.
const shownBox = (row: Element) => (row.firstElementChild ?? row).getBoundingClientRect();

// At the very top of the page nothing is anchored: the page's top stays in view, and rows
// that arrive above the first one show.
function findAnchor(list: HTMLElement): Anchor | null {
  if (window.scrollY <= 0) return null;
  const line = coveredTop();
  for (const el of list.querySelectorAll<HTMLElement>("[data-key]")) {
    const r = shownBox(el);
    if (r.top >= window.innerHeight) break;
    if (r.bottom > line && r.height > 0) return { key: el.dataset.key!, top: r.top - line, scrollY: window.scrollY };
  }
  return null;
}

// Where the list expects a row that is not drawn (or null when the row is gone), on the screen.
function expectedTop({ virtualizer, indexOfKey }: Omit<Options, "listRef">, key: string): number | null {
  const index = indexOfKey(key);
  if (index === undefined) return null;
  virtualizer.getVirtualItems();
  const item = virtualizer.measurementsCache[index];
  return item ? item.start - window.scrollY : null;
}

interface Options {
  listRef: RefObject<HTMLDivElement | null>;
  virtualizer: Virtualizer<Window, HTMLDivElement>;
  // Row index by row key in the current rows.
  indexOfKey: (key: string) => number | undefined;
}

// Answers `hold`, which the list wraps around its own scroll commands: while one runs, it
// owns the position.
export function useReadingAnchor({ listRef, virtualizer, indexOfKey }: Options): { hold: () => () => void } {
  const anchor = useRef<Anchor | null>(null);
  const commands = useRef(0);
  const latest = useRef({ virtualizer, indexOfKey });
  latest.current = { virtualizer, indexOfKey };

  // The rows' size corrections are all done here, from the screen itself.
  virtualizer.shouldAdjustScrollPositionOnItemSizeChange = () => false;

  // A scroll since the place was taken (by the page, before its scroll event): this render
  // changes the rows, so the place is read from the screen before they change.
  if (listRef.current && window.scrollY !== anchor.current?.scrollY) anchor.current = findAnchor(listRef.current);

  const restore = useCallback(() => {
    const list = listRef.current;
    if (!list) return;
    const a = anchor.current;
    if (!a || commands.current > 0 || window.scrollY !== a.scrollY) {
      anchor.current = findAnchor(list);
      return;
    }
    const drawn = list.querySelector(`[data-key="${CSS.escape(a.key)}"]`);
    const row = drawn ? shownBox(drawn).top : expectedTop(latest.current, a.key);
    if (row === null) {
      anchor.current = findAnchor(list);
      return;
    }
    const top = row - coveredTop();
    if (Math.abs(top - a.top) >= 0.5) window.scrollTo({ top: window.scrollY + top - a.top, behavior: "instant" });
    // A row that is not drawn yet at its new place stays the anchor until it is. Once it is,
    // the first row in view takes over (rows above it may have been drawn meanwhile).
    anchor.current = (drawn && findAnchor(list)) || { ...a, scrollY: window.scrollY };
  }, [listRef]);

  // After every render of the rows, and whenever drawn rows change size between renders.
  useLayoutEffect(restore);
  useEffect(() => {
    const list = listRef.current;
    if (!list) return;
    const observer = new ResizeObserver(restore);
    observer.observe(list);
    const onScroll = () => {
      if (window.scrollY !== anchor.current?.scrollY) anchor.current = findAnchor(list);
    };
    window.addEventListener("scroll", onScroll, { passive: true });
    return () => {
      observer.disconnect();
      window.removeEventListener("scroll", onScroll);
    };
  }, [listRef, restore]);

  const hold = useCallback(() => {
    commands.current++;
    let released = false;
    return () => {
      if (released) return;
      released = true;
      commands.current--;
    };
  }, []);
  return { hold };
}
