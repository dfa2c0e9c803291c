// The text conventions of a block: list items, bare checkboxes, numbered lists that renumber
// themselves, and the changes Enter and Tab make on them. Everything here is pure: it reads a
// document and answers the change to make, so the editor bindings stay thin.
import { type ChangeSpec, type Text } from "@codemirror/state";

export const TAB_SIZE = 4;
const INDENT_UNIT = "  ";

type ListType = "checkbox" | "legacy_checkbox" | "numbered" | "bullet";

export interface ListItem {
  type: ListType;
  // Everything the pattern took from the line start: indentation, marker, box, white space.
  fullMatch: string;
  indent: string;
  marker: string;
  // "[x]" / "[ ]" for boxes, the digits for numbered items, empty for bullets.
  content: string;
}

const CHECKBOX = /^(\s*)\[(\s?|x)\]\s+/;
const LEGACY_CHECKBOX = /^(\s*)[-*+]\s+\[(\s?|x)\]\s*/;
const NUMBERED = /^(\s*)(\d+\.)\s/;
const BULLET = /^(\s*)([-*+])\s/;
// A numbered line for Tab and Shift-Tab, whether or not the numbered rule holds.
const NUMBERED_FOR_TAB = /^(\s*)(\d+)\.\s/;

// Width of leading white space as drawn: tabs advance to the next multiple of the tab size.
export function visualWidth(whitespace: string): number {
  let width = 0;
  for (const ch of whitespace) width = ch === "\t" ? width + TAB_SIZE - (width % TAB_SIZE) : width + 1;
  return width;
}

function leadingWhitespace(text: string): string {
  return /^\s*/.exec(text)![0];
}

function isBlank(text: string): boolean {
  return text.trim() === "";
}

// The list item a line starts with, by pattern alone (the numbered rule is not applied).
export function matchListItem(text: string): ListItem | null {
  let m = CHECKBOX.exec(text);
  if (m) return { type: "checkbox", fullMatch: m[0], indent: m[1], marker: "", content: m[2] === "x" ? "[x]" : "[ ]" };
  m = LEGACY_CHECKBOX.exec(text);
  if (m) {
    return { type: "legacy_checkbox", fullMatch: m[0], indent: m[1], marker: "", content: m[2] === "x" ? "[x]" : "[ ]" };
  }
  m = NUMBERED.exec(text);
  if (m) return { type: "numbered", fullMatch: m[0], indent: m[1], marker: m[2], content: m[2].slice(0, -1) };
  m = BULLET.exec(text);
  if (m) return { type: "bullet", fullMatch: m[0], indent: m[1], marker: m[2], content: "" };
  return null;
}

// The nearest line above `lineNo` indented exactly `width`, skipping deeper lines; none when an
// empty or shallower line comes first.
function siblingAbove(doc: Text, lineNo: number, width: number): number | null {
  for (let n = lineNo - 1; n >= 1; n--) {
    const text = doc.line(n).text;
    if (isBlank(text)) return null;
    const w = visualWidth(leadingWhitespace(text));
    if (w > width) continue;
    return w === width ? n : null;
  }
  return null;
}

// A line is a numbered item when its number is 1 or its sibling above is numbered too; a "3."
// right under a paragraph is just text.
export function listItemAt(doc: Text, lineNo: number): ListItem | null {
  const item = matchListItem(doc.line(lineNo).text);
  if (!item || item.type !== "numbered") return item;
  if (Number(item.content) === 1) return item;
  const above = siblingAbove(doc, lineNo, visualWidth(item.indent));
  return above !== null && NUMBERED.test(doc.line(above).text) ? item : null;
}

// The number after the sibling above at `width` (1 when there is no numbered sibling).
function numberAfterSibling(doc: Text, lineNo: number, width: number): number {
  const above = siblingAbove(doc, lineNo, width);
  if (above === null) return 1;
  const m = NUMBERED_FOR_TAB.exec(doc.line(above).text);
  return m ? Number(m[2]) + 1 : 1;
}

// Changes that give the numbered siblings after `lineNo` at `width` the numbers from `start` on.
function renumberFollowing(doc: Text, lineNo: number, width: number, start: number): ChangeSpec[] {
  const changes: ChangeSpec[] = [];
  let expected = start;
  for (let n = lineNo + 1; n <= doc.lines; n++) {
    const line = doc.line(n);
    if (isBlank(line.text)) break;
    const indent = leadingWhitespace(line.text);
    const w = visualWidth(indent);
    if (w > width) continue;
    if (w < width) break;
    const m = NUMBERED_FOR_TAB.exec(line.text);
    if (!m) break;
    const digits = String(expected);
    if (m[2] !== digits) changes.push({ from: line.from + indent.length, to: line.from + indent.length + m[2].length, insert: digits });
    expected++;
  }
  return changes;
}

// Indentation one level shallower: a trailing tab goes, or else up to two characters.
function outdented(indent: string): string {
  if (indent.endsWith("\t")) return indent.slice(0, -1);
  return indent.slice(0, Math.max(0, indent.length - INDENT_UNIT.length));
}

export interface EditPlan {
  changes: ChangeSpec[];
  // The cursor after the change, in the coordinates of the changed document.
  cursor: number;
}

// List-aware Enter with the cursor at `pos` and no selection. Null: a plain new line is right.
export function listEnter(doc: Text, pos: number): EditPlan | null {
  const line = doc.lineAt(pos);
  const item = listItemAt(doc, line.number);
  if (!item || pos < line.from + item.fullMatch.length) return null;
  const rest = line.text.slice(item.fullMatch.length);
  const width = visualWidth(item.indent);

  if (!isBlank(rest)) {
    let next: string;
    let number = 0;
    if (item.type === "bullet") next = item.marker + " ";
    else if (item.type === "numbered") next = `${(number = Number(item.content) + 1)}. `;
    else next = "[ ] ";
    const insert = "\n" + item.indent + next;
    const after = /^[ \t]*/.exec(doc.sliceString(pos, line.to))![0].length;
    const changes: ChangeSpec[] = [{ from: pos, to: pos + after, insert }];
    if (item.type === "numbered") changes.push(...renumberFollowing(doc, line.number, width, number + 1));
    return { changes, cursor: pos + insert.length };
  }

  if (item.indent === "") return { changes: [{ from: line.from, to: line.to, insert: "" }], cursor: line.from };

  const indent = outdented(item.indent);
  const newWidth = visualWidth(indent);
  let text: string;
  const changes: ChangeSpec[] = [];
  if (item.type === "bullet") text = indent + item.marker + " ";
  else if (item.type === "numbered") {
    const number = numberAfterSibling(doc, line.number, newWidth);
    text = `${indent}${number}. `;
    changes.push(...renumberFollowing(doc, line.number, newWidth, number + 1));
  } else text = indent + "[ ] ";
  changes.unshift({ from: line.from, to: line.to, insert: text });
  return { changes, cursor: line.from + text.length };
}

// Tab (`outdent` false) or Shift-Tab on a numbered line; null when the line is not numbered.
export function numberedIndent(doc: Text, lineNo: number, outdent: boolean): EditPlan | null {
  const line = doc.line(lineNo);
  const m = NUMBERED_FOR_TAB.exec(line.text);
  if (!m) return null;
  const oldIndent = m[1];
  const oldNumber = Number(m[2]);
  const oldWidth = visualWidth(oldIndent);
  if (outdent && oldIndent === "") return { changes: [], cursor: -1 };
  const indent = outdent ? outdented(oldIndent) : oldIndent + INDENT_UNIT;
  const newWidth = visualWidth(indent);
  const number = numberAfterSibling(doc, lineNo, newWidth);
  const changes: ChangeSpec[] = [
    { from: line.from, to: line.from + oldIndent.length + m[2].length, insert: indent + String(number) },
    ...renumberFollowing(doc, lineNo, newWidth, number + 1),
    ...renumberFollowing(doc, lineNo, oldWidth, outdent ? 1 : oldNumber),
  ];
  return { changes, cursor: -1 };
}

// Offset of the box ("[" .. "]") on a checkbox line, relative to the line start.
export function checkboxBox(text: string): { from: number; to: number; checked: boolean } | null {
  const m = CHECKBOX.exec(text);
  if (!m) return null;
  const from = m[1].length;
  return { from, to: text.indexOf("]", from) + 1, checked: m[2] === "x" };
}

// Backspace right after a checkbox's box (and its one space) on an otherwise empty item.
export function checkboxBackspace(doc: Text, pos: number): EditPlan | null {
  const line = doc.lineAt(pos);
  const box = checkboxBox(line.text);
  if (!box) return null;
  const offset = pos - line.from;
  const spaceAfter = line.text[box.to] === " ";
  const end = spaceAfter ? box.to + 1 : box.to;
  if (offset !== end || !isBlank(line.text.slice(offset))) return null;
  return { changes: [{ from: line.from + box.from, to: line.from + end }], cursor: line.from + box.from };
}

// Delete right before a checkbox's box removes the box and one following space.
export function checkboxDelete(doc: Text, pos: number): EditPlan | null {
  const line = doc.lineAt(pos);
  const box = checkboxBox(line.text);
  if (!box || pos - line.from !== box.from) return null;
  const end = line.text[box.to] === " " ? box.to + 1 : box.to;
  return { changes: [{ from: pos, to: line.from + end }], cursor: pos };
}

const LIST_BOX_LINE = /^(\s*)[-*+]\s+\[( |x|)\]\s*$/;
const BOX_WIDE_GAP = /^(\s*\[(?: |x|)\])(\s{2,})/;
const BOX_NO_GAP = /^(\s*\[(?: |x|)\])\S/;

// "- [ ]" typed as a list checkbox becomes the bare box "[ ] ". Answers the new line text.
export function bareCheckboxLine(text: string): string | null {
  const m = LIST_BOX_LINE.exec(text);
  return m ? `${m[1]}${m[2] === "x" ? "[x]" : "[ ]"} ` : null;
}

// The gap after a box as one space: the range of the surplus white space, line-relative.
export function wideBoxGap(text: string): { from: number; to: number } | null {
  const m = BOX_WIDE_GAP.exec(text);
  return m ? { from: m[1].length + 1, to: m[1].length + m[2].length } : null;
}

// A box followed directly by text: where the missing space goes, line-relative.
export function boxWithoutGap(text: string): number | null {
  const m = BOX_NO_GAP.exec(text);
  return m ? m[1].length : null;
}

// The box text at `at` as the toggle replaces it: "[", one white-space character or "x", "]"
// within the next four characters, or three characters when nothing matches.
export function toggledBox(doc: Text, at: number, checked: boolean): ChangeSpec[] {
  const ahead = doc.sliceString(at, Math.min(doc.length, at + 4));
  const m = /^\[([^\S\n]|x)?\]/.exec(ahead);
  const length = m ? m[0].length : Math.min(3, doc.length - at);
  const changes: ChangeSpec[] = [{ from: at, to: at + length, insert: checked ? "[x]" : "[ ]" }];
  if (doc.sliceString(at + length, at + length + 1) !== " ") changes.push({ from: at + length, insert: " " });
  return changes;
}
