// The timeline as one flat list of rows for the virtual list: a month divider before every day
// whose year or month differs from the day above, then one row per block card. Only rows near
// the view are drawn; each row's height includes the spacing that belongs to it, so that a
// row's measured height is all the room it takes.
import type { BlockRecord } from "./records";
import { monthDividers, monthName, parseDateKey } from "./dates";

interface DividerRow {
  kind: "divider";
  key: string;
  dateKey: string;
  year: number;
  month: string;
}

export interface CardRow {
  kind: "card";
  key: string;
  dateKey: string;
  block: BlockRecord;
  isFirst: boolean;
  isLast: boolean;
  // The day's last block, which the day's "+ New block" button creates after.
  dayLastId: string;
}

export type TimelineRow = DividerRow | CardRow;

export interface TimelineLayout {
  rows: TimelineRow[];
  // Row index of every block's card.
  rowOfBlock: Map<string, number>;
  dateKeys: string[];
  hasLockedBlocks: boolean;
}

export function buildTimelineRows(blocks: readonly BlockRecord[]): TimelineLayout {
  const days = new Map<string, BlockRecord[]>();
  let hasLockedBlocks = false;
  for (const b of blocks) {
    if (b.isLocked) hasLockedBlocks = true;
    const day = days.get(b.assignedDate);
    if (day) day.push(b);
    else days.set(b.assignedDate, [b]);
  }
  const dateKeys = [...days.keys()];
  const dividerBefore = new Map(monthDividers(dateKeys).map((d) => [d.beforeDateKey, d]));
  const rows: TimelineRow[] = [];
  const rowOfBlock = new Map<string, number>();
  for (const dateKey of dateKeys) {
    const divider = dividerBefore.get(dateKey);
    if (divider) rows.push({ kind: "divider", key: `divider:${dateKey}`, dateKey, year: divider.year, month: divider.month });
    const day = days.get(dateKey)!;
    const dayLastId = day[day.length - 1].blockId;
    day.forEach((block, i) => {
      rowOfBlock.set(block.blockId, rows.length);
      rows.push({ kind: "card", key: block.blockId, dateKey, block, isFirst: i === 0, isLast: i === day.length - 1, dayLastId });
    });
  }
  return { rows, rowOfBlock, dateKeys, hasLockedBlocks };
}

// "2026-December": the value of a day row's month anchor.
export function yearMonth(dateKey: string): string {
  const d = parseDateKey(dateKey);
  return d ? `${d.getFullYear()}-${monthName(d)}` : "";
}

// Drawn rows (sorted indexes) in runs of consecutive indexes, each run cut into the parts that
// share one day (a divider is a part of its own), so that each day part can be drawn as one
// section whose date column stays stuck while the section scrolls.
interface RowPart {
  dateKey: string;
  divider: boolean;
  indexes: number[];
}

export interface RowRun {
  first: number;
  last: number;
  parts: RowPart[];
}

export function groupDrawnRows(rows: readonly TimelineRow[], indexes: readonly number[]): RowRun[] {
  const runs: RowRun[] = [];
  let run: RowRun | null = null;
  let part: RowPart | null = null;
  for (const index of indexes) {
    const row = rows[index];
    if (!row) continue;
    if (!run || index !== run.last + 1) {
      run = { first: index, last: index, parts: [] };
      runs.push(run);
      part = null;
    }
    run.last = index;
    const divider = row.kind === "divider";
    if (!part || divider || part.divider || part.dateKey !== row.dateKey) {
      part = { dateKey: row.dateKey, divider, indexes: [] };
      run.parts.push(part);
    }
    part.indexes.push(index);
  }
  return runs;
}

// The height a card is expected to take before it has been drawn: its lines at the editor's
// line height plus the card's padding (measured heights replace this once drawn).
export function estimateCardHeight(content: string, lineHeight: number, padding: number, wrapChars: number): number {
  let lines = 0;
  let start = 0;
  for (let i = 0; i <= content.length; i++) {
    if (i === content.length || content.charCodeAt(i) === 10) {
      lines += Math.max(1, Math.ceil((i - start) / Math.max(1, wrapChars)));
      start = i + 1;
    }
  }
  return padding + lines * lineHeight;
}
