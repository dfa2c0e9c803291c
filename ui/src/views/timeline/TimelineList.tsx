// The days of the timeline as a virtual list over the window's scroll: only the rows near the
// view (and the active block's card, whose editor has or is to get the focus) are in the
// document. Heights are measured as rows are drawn and kept by row key for the page's life,
// so the scroll bar and the position stay steady while cards come and go; rows not yet drawn
// count with an estimate from their text. The card at the top of the window keeps its place
// through every change of heights (readingAnchor.ts).
import { defaultRangeExtractor, type Range, useWindowVirtualizer } from "@tanstack/react-virtual";
import { type ReactNode, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { platform } from "../../bridge";
import { dayLabel, todayDate } from "../../lib/dates";
import { keyHint } from "../../lib/keyHints";
import { type CardRow, estimateCardHeight, groupDrawnRows, type TimelineLayout, type TimelineRow, yearMonth } from "../../lib/timelineRows";
import { getCacheEntry, useBlockStore } from "../../stores/blockStore";
import { isHidden } from "../../stores/predicates";
import type { BlockRecord } from "../../lib/records";
import { BlockCard } from "../block/BlockCard";
import { registerBlockScroller } from "./blockScroll";
import { MonthDivider } from "./MonthDivider";
import { useFontSize } from "./providers";
import { useReadingAnchor } from "./readingAnchor";

const OVERSCAN_ROWS = 6;

// Sizes in rem of the room around a card (see .tl-row in index.css) and of the editor's text.
const REM = {
  dayPadding: 0.75,
  cardGap: 0.5,
  newBlock: 1.6,
  divider: 4.45,
  lineHeight: 0.875 * 1.625,
  cardPadding: 2 * 0.75 + 2 * 0.625,
  charWidth: 0.875 * 0.6,
  hidden: 80 / 17,
};

function rootPx(): number {
  return parseFloat(getComputedStyle(document.documentElement).fontSize) || 17;
}

// Estimates (in rem) are kept per record object and line width: a list of 100,000 blocks is
// estimated once.
const estimates = new WeakMap<BlockRecord, { wrapChars: number; rem: number }>();

function cardEstimate(row: CardRow, rem: number, wrapChars: number): number {
  let body = estimates.get(row.block);
  if (!body || body.wrapChars !== wrapChars) {
    const text = getCacheEntry(row.block.blockId)?.content ?? "";
    body = { wrapChars, rem: isHidden(row.block) ? REM.hidden : estimateCardHeight(text, REM.lineHeight, REM.cardPadding, wrapChars) };
    estimates.set(row.block, body);
  }
  const above = row.isFirst ? REM.dayPadding : 0;
  const below = row.isLast ? REM.newBlock + REM.dayPadding : REM.cardGap;
  return (body.rem + above + below) * rem;
}

function NewBlockButton({ dayLastId, visible }: { dayLastId: string; visible: boolean }) {
  return (
    <button
      type="button"
      className={`new-block${visible ? " new-block-visible" : ""}`}
      tabIndex={visible ? 0 : -1}
      aria-hidden={!visible}
      onClick={() => {
        if (visible) void useBlockStore.getState().createBlockAfterCurrent(dayLastId);
      }}
    >
      + New block <span className="hint">{keyHint("⌘↵", platform())}</span>
    </button>
  );
}

interface Props {
  layout: TimelineLayout;
  activeBlockId: string | null;
}

export function TimelineList({ layout, activeBlockId }: Props) {
  const { rows, rowOfBlock } = layout;
  const listRef = useRef<HTMLDivElement>(null);
  const [scrollMargin, setScrollMargin] = useState(0);
  const activeRow = activeBlockId ? (rowOfBlock.get(activeBlockId) ?? -1) : -1;
  const activeDate = activeRow >= 0 ? rows[activeRow].dateKey : null;

  // The list starts below the header and the vault header: its offset in the document.
  useLayoutEffect(() => {
    const el = listRef.current;
    if (!el) return;
    const measure = () => {
      const top = Math.round(el.getBoundingClientRect().top + window.scrollY);
      setScrollMargin((m) => (m === top ? m : top));
    };
    measure();
    const observer = new ResizeObserver(measure);
    if (el.parentElement) observer.observe(el.parentElement);
    return () => observer.disconnect();
  }, []);

  const sizing = useRef({ rem: 17, wrapChars: 80 });
  sizing.current.rem = rootPx();
  const column = Math.min(window.innerWidth * (6 / 7), 1300);
  sizing.current.wrapChars = Math.max(20, Math.floor((column - 108 - REM.cardPadding * sizing.current.rem) / (REM.charWidth * sizing.current.rem)));

  const estimateSize = useCallback(
    (i: number) => {
      const row: TimelineRow | undefined = rows[i];
      const { rem, wrapChars } = sizing.current;
      if (!row) return 0;
      return row.kind === "divider" ? REM.divider * rem : cardEstimate(row, rem, wrapChars);
    },
    [rows],
  );
  const getItemKey = useCallback((i: number) => rows[i]?.key ?? i, [rows]);
  // The active card is always drawn: the keys between blocks and the data layer's focus work
  // reach its editor wherever it lies. (A new extractor when the active row changes makes the
  // list draw it at once, without a scroll.)
  const rangeExtractor = useCallback(
    (range: Range) => {
      const drawn = defaultRangeExtractor(range);
      if (activeRow < 0 || activeRow >= range.count || drawn.includes(activeRow)) return drawn;
      return [...drawn, activeRow].sort((a, b) => a - b);
    },
    [activeRow],
  );

  const virtualizer = useWindowVirtualizer<HTMLDivElement>({
    count: rows.length,
    estimateSize,
    getItemKey,
    rangeExtractor,
    overscan: OVERSCAN_ROWS,
    scrollMargin,
    useFlushSync: false,
  });
  // A card's key is its block's id, so the layout's index of blocks finds it; only the month
  // dividers get a map of their own (no second map of every row: 20 MiB at 100,000 blocks).
  const dividerIndex = useMemo(() => {
    const m = new Map<string, number>();
    rows.forEach((row, i) => {
      if (row.kind === "divider") m.set(row.key, i);
    });
    return m;
  }, [rows]);
  const indexOfKey = useCallback((key: string) => rowOfBlock.get(key) ?? dividerIndex.get(key), [rowOfBlock, dividerIndex]);
  const { hold } = useReadingAnchor({ listRef, virtualizer, indexOfKey });

  // Heights measured at another font size or width no longer hold: every row is estimated
  // again, and the drawn ones are measured again at once (the reading place holds meanwhile).
  const { fontSize } = useFontSize();
  const firstLayout = useRef(true);
  useEffect(() => {
    if (firstLayout.current) {
      firstLayout.current = false;
      return;
    }
    virtualizer.measure();
  }, [fontSize, virtualizer]);
  useEffect(() => {
    let width = window.innerWidth;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const onResize = () => {
      clearTimeout(timer);
      timer = setTimeout(() => {
        if (window.innerWidth === width) return;
        width = window.innerWidth;
        virtualizer.measure();
      }, 150);
    };
    window.addEventListener("resize", onResize);
    return () => {
      window.removeEventListener("resize", onResize);
      clearTimeout(timer);
    };
  }, [virtualizer]);

  useEffect(() => {
    registerBlockScroller((blockId, align, onSettled) => {
      const index = rowOfBlock.get(blockId);
      if (index === undefined) {
        if (onSettled) queueMicrotask(onSettled);
        return false;
      }
      const release = hold();
      virtualizer.scrollToIndex(index, {
        align,
        onSettled: () => {
          release();
          onSettled?.();
        },
      });
      return true;
    });
    return () => registerBlockScroller(null);
  }, [rowOfBlock, virtualizer, hold]);

  const items = virtualizer.getVirtualItems();
  const byIndex = new Map(items.map((it) => [it.index, it]));
  const runs = groupDrawnRows(
    rows,
    items.map((it) => it.index),
  );
  const today = todayDate();
  const children: ReactNode[] = [];
  let cursor = 0;
  const seenDays = new Map<string, number>();
  for (const run of runs) {
    const start = byIndex.get(run.first)!.start - scrollMargin;
    const end = byIndex.get(run.last)!.end - scrollMargin;
    children.push(<div key={`gap:${run.first}`} className="tl-gap" style={{ height: Math.max(0, start - cursor) }} />);
    cursor = end;
    for (const part of run.parts) {
      if (part.divider) {
        const row = rows[part.indexes[0]] as Extract<TimelineRow, { kind: "divider" }>;
        children.push(
          <div key={row.key} data-index={part.indexes[0]} data-key={row.key} ref={virtualizer.measureElement} className="tl-row tl-divider-row">
            <MonthDivider year={row.year} month={row.month} />
          </div>,
        );
        continue;
      }
      // A day drawn in two parts (the active card far from the rest) keeps a stable key for each.
      const n = seenDays.get(part.dateKey) ?? 0;
      seenDays.set(part.dateKey, n + 1);
      const holdsActive = part.dateKey === activeDate;
      children.push(
        <section key={n === 0 ? `day:${part.dateKey}` : `day:${part.dateKey}#${n}`} className="day-row" data-year-month={yearMonth(part.dateKey)} data-date={part.dateKey}>
          <div className="day-date">
            <span className={`day-label display-font${part.dateKey === today ? " day-today" : ""}`}>{dayLabel(part.dateKey)}</span>
          </div>
          <div className="day-blocks">
            {part.indexes.map((index) => {
              const row = rows[index] as CardRow;
              return (
                <div
                  key={row.key}
                  data-index={index}
                  data-key={row.key}
                  ref={virtualizer.measureElement}
                  className={`tl-row tl-card-row${row.isFirst ? " tl-day-first" : ""}${row.isLast ? " tl-day-last" : ""}`}
                >
                  <BlockCard
                    block={row.block}
                    isFirst={row.isFirst}
                    isLast={row.isLast}
                    isActive={row.block.blockId === activeBlockId}
                    isOnlyBlock={row.isFirst && row.isLast}
                  />
                  {row.isLast && <NewBlockButton dayLastId={row.dayLastId} visible={holdsActive} />}
                </div>
              );
            })}
          </div>
        </section>,
      );
    }
  }
  const total = virtualizer.getTotalSize();
  children.push(<div key="gap:end" className="tl-gap" style={{ height: Math.max(0, total - cursor) }} />);

  return (
    <div ref={listRef} className="timeline-list">
      {children}
    </div>
  );
}

