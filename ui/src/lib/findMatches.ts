// Case-insensitive search in a block's text and in titles. Offsets are UTF-16 offsets into the
// original text, also where lower-casing a character changes its length ("İ" becomes two
// units), so a mark always covers whole characters of what the user sees.

export interface TextRange {
  from: number;
  to: number;
}

type MatchField = "title" | "content";

export interface Match extends TextRange {
  blockId: string;
  field: MatchField;
}

// An inline code block's token: three backticks, its 36-character id, three backticks.
const INLINE_TOKEN = /```[0-9a-f-]{36}```/g;

// Lower-cases character by character, so the same character always lowers the same way in
// texts and queries. `starts[k]` and `ends[k]` are the original offsets of the character that
// lowered unit k came from.
function lowered(text: string): { text: string; starts: number[]; ends: number[] } {
  let out = "";
  const starts: number[] = [];
  const ends: number[] = [];
  let i = 0;
  while (i < text.length) {
    const cp = text.codePointAt(i)!;
    const width = cp > 0xffff ? 2 : 1;
    const low = String.fromCodePoint(cp).toLowerCase();
    for (let k = 0; k < low.length; k++) {
      starts.push(i);
      ends.push(i + width);
    }
    out += low;
    i += width;
  }
  return { text: out, starts, ends };
}

function lowerCase(text: string): string {
  return lowered(text).text;
}

export function findMatches(text: string, query: string): TextRange[] {
  if (!query) return [];
  const needle = lowerCase(query);
  if (!needle) return [];
  const hay = lowered(text.replace(INLINE_TOKEN, (t) => " ".repeat(t.length)));
  const found: TextRange[] = [];
  let at = 0;
  // Each search starts at the end of the previous match, so matches never overlap.
  for (let n = 0; n <= hay.text.length; n++) {
    const k = hay.text.indexOf(needle, at);
    if (k < 0) break;
    const end = k + needle.length;
    const from = hay.starts[k];
    const to = hay.ends[end - 1];
    // Two matches inside one original character would cover the same text twice.
    if (found.length === 0 || from >= found[found.length - 1].to) found.push({ from, to });
    at = end;
  }
  return found;
}

export interface SearchableBlock {
  blockId: string;
  isLocked: boolean;
  title: string | null;
  hidden: boolean;
  content: string;
}

// Every match of the timeline in display order: a locked block's title, then its text unless
// the block is hidden.
export function collectMatches(blocks: readonly SearchableBlock[], query: string): Match[] {
  const all: Match[] = [];
  if (!query) return all;
  for (const b of blocks) {
    if (b.isLocked && b.title) {
      for (const r of findMatches(b.title, query)) all.push({ blockId: b.blockId, field: "title", ...r });
    }
    if (!b.hidden) {
      for (const r of findMatches(b.content, query)) all.push({ blockId: b.blockId, field: "content", ...r });
    }
  }
  return all;
}

// Order by the block's place in the list (-1 for a block no longer there), title before
// content, then offset. Zero means the same match.
function compareMatches(position: (blockId: string) => number, a: Match, b: Match): number {
  const pa = position(a.blockId);
  const pb = position(b.blockId);
  if (pa !== pb) return pa - pb;
  if (a.field !== b.field) return a.field === "title" ? -1 : 1;
  return a.from - b.from;
}

// Index of the match to go to from `current` in `direction`, wrapping at both ends; -1 when
// there are none.
export function stepIndex(
  matches: readonly Match[],
  current: Match | null,
  direction: 1 | -1,
  position: (blockId: string) => number,
): number {
  if (matches.length === 0) return -1;
  if (!current) return direction === 1 ? 0 : matches.length - 1;
  if (direction === 1) {
    const i = matches.findIndex((m) => compareMatches(position, m, current) > 0);
    return i < 0 ? 0 : i;
  }
  for (let i = matches.length - 1; i >= 0; i--) {
    if (compareMatches(position, matches[i], current) < 0) return i;
  }
  return matches.length - 1;
}

// The first match not before `anchor`, else the first; -1 when there are none.
export function firstNotBefore(
  matches: readonly Match[],
  anchor: Match | null,
  position: (blockId: string) => number,
): number {
  if (matches.length === 0) return -1;
  if (!anchor) return 0;
  const i = matches.findIndex((m) => compareMatches(position, m, anchor) >= 0);
  return i < 0 ? 0 : i;
}
