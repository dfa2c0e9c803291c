import { describe, expect, it } from "vitest";
import { ChangeSet, Text } from "@codemirror/state";
import {
  bareCheckboxLine,
  boxWithoutGap,
  checkboxBackspace,
  checkboxDelete,
  listEnter,
  listItemAt,
  matchListItem,
  numberedIndent,
  toggledBox,
  visualWidth,
  wideBoxGap,
  type EditPlan,
} from "./lists";

// "|" marks the cursor in these fixtures.
function parse(marked: string): { doc: Text; pos: number } {
  const pos = marked.indexOf("|");
  return { doc: Text.of(marked.replace("|", "").split("\n")), pos };
}

function apply(doc: Text, plan: EditPlan): string {
  const set = ChangeSet.of(plan.changes, doc.length);
  const text = set.apply(doc).toString();
  return plan.cursor < 0 ? text : text.slice(0, plan.cursor) + "|" + text.slice(plan.cursor);
}

describe("list items", () => {
  it.each([
    ["- a", "bullet", "- ", ""],
    ["  * a", "bullet", "  * ", "  "],
    ["1. a", "numbered", "1. ", ""],
    ["[ ] a", "checkbox", "[ ] ", ""],
    ["[x]\ta", "checkbox", "[x]\t", ""],
    ["[] a", "checkbox", "[] ", ""],
    ["  - [x] a", "legacy_checkbox", "  - [x] ", "  "],
    ["[X] a", null, null, null],
    ["[ ]", null, null, null],
    ["-a", null, null, null],
    ["12.a", null, null, null],
  ])("%j is %s", (text, type, fullMatch, indent) => {
    const item = matchListItem(text);
    expect(item?.type ?? null).toBe(type);
    if (item) {
      expect(item.fullMatch).toBe(fullMatch);
      expect(item.indent).toBe(indent);
    }
  });

  it("marks only a lower-case x as checked", () => {
    expect(matchListItem("[x] a")?.content).toBe("[x]");
    expect(matchListItem("[ ] a")?.content).toBe("[ ]");
    expect(matchListItem("- [x] a")?.content).toBe("[x]");
  });

  it("counts tabs to the next multiple of four", () => {
    expect(visualWidth("")).toBe(0);
    expect(visualWidth("  ")).toBe(2);
    expect(visualWidth("\t")).toBe(4);
    expect(visualWidth(" \t ")).toBe(5);
    expect(visualWidth("   \t\t")).toBe(8);
  });

  it.each([
    ["text\n3. x", 2, false],
    ["1. a\n3. x", 2, true],
    ["1. a\n  - deep\n2. x", 3, true],
    ["1. a\n\n2. x", 3, false],
    ["  1. a\n2. x", 2, false],
    ["1. a\n  2. x", 2, false],
    ["\t1. a\n    2. x", 2, true],
    ["4. x", 1, false],
    ["1. x", 1, true],
  ])("numbered rule in %j line %i: %s", (text, lineNo, isItem) => {
    expect(listItemAt(Text.of(text.split("\n")), lineNo) !== null).toBe(isItem);
  });
});

describe("list-aware Enter", () => {
  it.each([
    ["bullet continues", "- a|", "- a\n- |"],
    ["rest of line moves into the new item", "- ab| cd", "- ab\n- |cd"],
    ["checkbox continues unchecked", "[x] done|", "[x] done\n[ ] |"],
    ["legacy checkbox continues bare", "  - [ ] a|", "  - [ ] a\n  [ ] |"],
    ["numbered continues and renumbers", "1. a|\n2. b\n3. c", "1. a\n2. |\n3. b\n4. c"],
    ["renumbering skips deeper lines", "1. a|\n  1. x\n2. b", "1. a\n2. |\n  1. x\n3. b"],
    ["renumbering stops at an empty line", "1. a|\n\n2. b", "1. a\n2. |\n\n2. b"],
    ["empty item ends the list", "- a\n- |", "- a\n|"],
    ["empty checkbox ends the list", "[ ] |", "|"],
    ["empty indented bullet outdents", "- a\n  - |", "- a\n- |"],
    ["empty indented checkbox outdents", "  [x] |", "[ ] |"],
    ["empty indented tab outdents", "\t- |", "- |"],
    ["empty indented numbered follows the sibling above", "1. a\n  1. |\n2. b", "1. a\n2. |\n3. b"],
  ])("%s", (_name, before, after) => {
    const { doc, pos } = parse(before);
    const plan = listEnter(doc, pos);
    expect(plan).not.toBeNull();
    expect(apply(doc, plan!)).toBe(after);
  });

  it.each([
    ["not a list", "plain|"],
    ["inside the marker", "-| a"],
    ["in the indentation", " | - a"],
    ["numbered under a paragraph", "text\n3. x|"],
  ])("leaves %s to the plain new line", (_name, before) => {
    const { doc, pos } = parse(before);
    expect(listEnter(doc, pos)).toBeNull();
  });
});

describe("Tab and Shift-Tab on numbered lines", () => {
  it.each([
    ["Tab makes a first deeper item", "1. a\n2. b\n3. c", 2, false, "1. a\n  1. b\n2. c"],
    ["Tab continues a deeper list", "1. a\n  1. x\n2. b", 3, false, "1. a\n  1. x\n  2. b"],
    ["Shift-Tab gives the number back", "1. a\n  1. b\n2. c", 2, true, "1. a\n2. b\n3. c"],
    ["Shift-Tab renumbers the old level from 1", "1. a\n  1. b\n  2. c\n2. d", 2, true, "1. a\n2. b\n  1. c\n3. d"],
    ["Tab applies even where the numbered rule does not", "text\n5. b", 2, false, "text\n  1. b"],
  ])("%s", (_name, text, lineNo, out, after) => {
    const doc = Text.of(text.split("\n"));
    const plan = numberedIndent(doc, lineNo, out);
    expect(plan).not.toBeNull();
    expect(apply(doc, plan!)).toBe(after);
  });

  it("handles Shift-Tab without indentation by changing nothing, and ignores other lines", () => {
    const doc = Text.of(["1. a"]);
    expect(numberedIndent(doc, 1, true)?.changes).toEqual([]);
    expect(numberedIndent(Text.of(["- a"]), 1, false)).toBeNull();
  });
});

describe("checkbox rules", () => {
  it.each([
    ["after box and space", "  [ ] |", "  |"],
    ["after box when a tab follows", "[x]|\t", "|\t"],
  ])("Backspace %s removes the box", (_name, before, after) => {
    const { doc, pos } = parse(before);
    expect(apply(doc, checkboxBackspace(doc, pos)!)).toBe(after);
  });

  it.each([
    ["with text after", "[ ] |a"],
    ["in the text", "[ ] a|"],
    ["on a list checkbox", "- [ ] |"],
  ])("Backspace %s is left alone", (_name, before) => {
    const { doc, pos } = parse(before);
    expect(checkboxBackspace(doc, pos)).toBeNull();
  });

  it("Delete before the box removes it and one space", () => {
    const { doc, pos } = parse("  |[x]  a");
    expect(apply(doc, checkboxDelete(doc, pos)!)).toBe("  | a");
    const other = parse("[x]| a");
    expect(checkboxDelete(other.doc, other.pos)).toBeNull();
  });

  it.each([
    ["- [ ] ", "[ ] "],
    ["  * [x]", "  [x] "],
    ["+ [] ", "[ ] "],
    ["- [ ] text", null],
    ["[ ] ", null],
  ])("typed list checkbox %j becomes %j", (line, bare) => {
    expect(bareCheckboxLine(line)).toBe(bare);
  });

  it("finds a wide gap and a missing gap after a box", () => {
    expect(wideBoxGap("[ ]   a")).toEqual({ from: 4, to: 6 });
    expect(wideBoxGap(" [x]\t a")).toEqual({ from: 5, to: 6 });
    expect(wideBoxGap("[ ] a")).toBeNull();
    expect(boxWithoutGap("  [x]a")).toBe(5);
    expect(boxWithoutGap("[x] a")).toBeNull();
  });

  it.each([
    ["[ ] a", true, "[x] a"],
    ["[x] a", false, "[ ] a"],
    ["[] a", true, "[x] a"],
    ["[ ]\ta", true, "[x] \ta"],
  ])("toggling %j to %s", (text, checked, after) => {
    const doc = Text.of([text]);
    expect(ChangeSet.of(toggledBox(doc, 0, checked), doc.length).apply(doc).toString()).toBe(after);
  });
});
