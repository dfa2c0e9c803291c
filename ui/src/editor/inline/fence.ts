// The fence token that references an inline code block from its parent's markdown: three
// backticks, the block's UUID v7 in lower-case hex, three backticks. Anything else that looks
// like one (another version or variant digit, upper case) is ordinary text.
import type { ChangeSet, Text } from "@codemirror/state";

const FENCE_PATTERN = /```([0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})```/g;

export interface FenceToken {
  id: string;
  from: number;
  to: number;
}

function fenceToken(id: string): string {
  return "```" + id + "```";
}

export function scanTokens(text: string): FenceToken[] {
  const tokens: FenceToken[] = [];
  for (const m of text.matchAll(FENCE_PATTERN)) tokens.push({ id: m[1], from: m.index!, to: m.index! + m[0].length });
  return tokens;
}

// The tokens of `doc` (the text after `changes`) from `tokens`, those of the text before: a
// token never spans lines, so the tokens of lines no change touched are moved along and only
// the touched lines are read again; a long note is not scanned whole at every key. `same` is
// true when no token was on a touched line, before or after.
export function updateTokens(
  tokens: readonly FenceToken[],
  changes: ChangeSet,
  doc: Text,
): { tokens: readonly FenceToken[]; same: boolean } {
  const touched: { from: number; to: number }[] = [];
  changes.iterChangedRanges((_fromA, _toA, fromB, toB) => {
    const from = doc.lineAt(fromB).from;
    const to = doc.lineAt(toB).to;
    const last = touched[touched.length - 1];
    if (last && from <= last.to + 1) last.to = Math.max(last.to, to);
    else touched.push({ from, to });
  });
  const isTouched = (from: number, to: number) => touched.some((r) => from <= r.to && to >= r.from);
  const next: FenceToken[] = [];
  let same = true;
  for (const t of tokens) {
    const from = changes.mapPos(t.from, 1);
    const to = changes.mapPos(t.to, -1);
    if (!isTouched(from, to)) next.push({ id: t.id, from, to });
    else same = false;
  }
  for (const r of touched) {
    for (const t of scanTokens(doc.sliceString(r.from, r.to))) {
      next.push({ id: t.id, from: t.from + r.from, to: t.to + r.from });
      same = false;
    }
  }
  next.sort((a, b) => a.from - b.from);
  return { tokens: next, same };
}

// The tokens of a line (by its text), in document offsets.
export function tokensOnLine(doc: Text, lineNo: number): FenceToken[] {
  const line = doc.line(lineNo);
  return scanTokens(line.text).map((t) => ({ id: t.id, from: t.from + line.from, to: t.to + line.from }));
}

// Ids in `before` that `after` no longer holds: the inline blocks whose token was removed.
export function removedIds(before: readonly FenceToken[], after: readonly FenceToken[]): string[] {
  const kept = new Set(after.map((t) => t.id));
  return [...new Set(before.map((t) => t.id))].filter((id) => !kept.has(id));
}

export type FenceInput =
  // Replace [from, to) with `insert`; the caret goes to `cursor` (offsets in the new text).
  { from: number; to: number; insert: string; cursor: number; scroll: boolean };

// What typing `input` over [from, to) makes of the caret's line, when it completes a fence.
// `lineFrom`/`lineText` describe the line that holds `from`; `to` must lie on the same line.
export function fenceFromInput(
  lineFrom: number,
  lineText: string,
  from: number,
  to: number,
  input: string,
  id: string,
): FenceInput | null {
  if (!input.includes("`")) return null;
  const head = lineText.slice(0, from - lineFrom);
  const tail = lineText.slice(to - lineFrom);
  const lineTo = lineFrom + lineText.length;
  const token = fenceToken(id);
  if ((head + input + tail).trim() === "```") {
    const insert = token + "\n";
    return { from: lineFrom, to: lineTo, insert, cursor: lineFrom + insert.length, scroll: false };
  }
  if (input.includes("```") && (head + tail) !== "") {
    const insert = head + tail + "\n" + token + "\n";
    return { from: lineFrom, to: lineTo, insert, cursor: lineFrom + insert.length, scroll: true };
  }
  if (input === "`" && head.endsWith("``")) {
    const insert = head.slice(0, -2) + tail + "\n" + token + "\n";
    return { from: lineFrom, to: lineTo, insert, cursor: lineFrom + insert.length, scroll: true };
  }
  return null;
}
