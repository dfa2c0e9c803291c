// Ordering of the visible list: days by the date sort order, blocks within a day by sort key,
// and the today placeholder where today's day belongs.
import type { BlockRecord } from "./records";
import { PLACEHOLDER_ID } from "./records";

export type SortOrder = "asc" | "desc";

// Plain UTF-16 code-unit order, as the database orders sort keys.
function compareText(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

export function sortBlocks(records: readonly BlockRecord[], order: SortOrder): BlockRecord[] {
  const kept = records.filter((r) => r && r.blockId && r.assignedDate && r.sortKey);
  const sign = order === "asc" ? 1 : -1;
  return kept.sort((a, b) => sign * compareText(a.assignedDate, b.assignedDate) || compareText(a.sortKey, b.sortKey));
}

export function makePlaceholder(today: string, nowIso: string): BlockRecord {
  return {
    blockId: PLACEHOLDER_ID,
    content: "",
    contentType: "markdown",
    assignedDate: today,
    sortKey: "a0",
    createdAt: nowIso,
    updatedAt: nowIso,
    version: "",
    isLocked: false,
    isSealed: false,
    title: null,
    collectionIds: [],
  };
}

// Inserts the placeholder unless a record already has today's date.
export function withPlaceholder(sorted: BlockRecord[], order: SortOrder, placeholder: BlockRecord): BlockRecord[] {
  const today = placeholder.assignedDate;
  if (sorted.some((r) => r.assignedDate === today)) return sorted;
  const at = sorted.findIndex((r) => (order === "asc" ? r.assignedDate > today : r.assignedDate < today));
  const out = sorted.slice();
  out.splice(at < 0 ? out.length : at, 0, placeholder);
  return out;
}

// Same length, and every position the same record object or a placeholder of the same date.
export function sameVisibleList(a: readonly BlockRecord[], b: readonly BlockRecord[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) {
    if (a[i] === b[i]) continue;
    const bothPlaceholders = a[i].blockId === PLACEHOLDER_ID && b[i].blockId === PLACEHOLDER_ID;
    if (!bothPlaceholders || a[i].assignedDate !== b[i].assignedDate) return false;
  }
  return true;
}

function sameRecord(a: BlockRecord, b: BlockRecord): boolean {
  const ka = Object.keys(a) as (keyof BlockRecord)[];
  if (ka.length !== Object.keys(b).length) return false;
  for (const k of ka) {
    if (!(k in b)) return false;
    if (k === "collectionIds") {
      const x = a.collectionIds ?? [];
      const y = b.collectionIds ?? [];
      if (x.length !== y.length || x.some((v, i) => v !== y[i])) return false;
    } else if (a[k] !== b[k]) {
      return false;
    }
  }
  return true;
}

// Keeps the object already held for a record whose fields did not change, so its card is not
// drawn again.
export function reuseRecords(previous: readonly BlockRecord[], loaded: readonly BlockRecord[]): BlockRecord[] {
  const held = new Map(previous.map((r) => [r.blockId, r]));
  return loaded.map((r) => {
    const old = held.get(r.blockId);
    return old && sameRecord(old, r) ? old : r;
  });
}

export function sameCollections(a: readonly string[] | undefined, b: readonly string[] | undefined): boolean {
  const x = a ?? [];
  const y = b ?? [];
  return x.length === y.length && x.every((v, i) => v === y[i]);
}

const COLLECTION_COLOR_ORDER = [
  "brown",
  "orange",
  "yellow",
  "green",
  "teal",
  "blue",
  "purple",
  "pink",
  "red",
  "gray",
] as const;

export function pickCollectionColor(used: readonly string[]): string {
  const taken = new Set(used);
  const free = COLLECTION_COLOR_ORDER.find((c) => !taken.has(c));
  return free ?? COLLECTION_COLOR_ORDER[used.length % COLLECTION_COLOR_ORDER.length];
}
