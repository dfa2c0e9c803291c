import { describe, expect, it } from "vitest";
import type { BlockRecord } from "./records";
import { buildTimelineRows, estimateCardHeight, groupDrawnRows } from "./timelineRows";

const block = (blockId: string, assignedDate: string, isLocked = false): BlockRecord => ({
  blockId,
  content: "",
  contentType: "markdown",
  assignedDate,
  sortKey: "a0",
  createdAt: "",
  updatedAt: "",
  version: "",
  isLocked,
  isSealed: false,
  title: null,
  collectionIds: [],
});

describe("timeline rows", () => {
  const list = [
    block("a", "2026-02-03"),
    block("b", "2026-02-03", true),
    block("c", "2026-01-31"),
    block("d", "2025-01-02"),
  ];
  const layout = buildTimelineRows(list);

  it("puts a divider before each change of month or year, never before the first day", () => {
    expect(layout.rows.map((r) => r.key)).toEqual(["a", "b", "divider:2026-01-31", "c", "divider:2025-01-02", "d"]);
    const dividers = layout.rows.filter((r) => r.kind === "divider");
    expect(dividers.map((d) => d.kind === "divider" && [d.year, d.month])).toEqual([
      [2026, "January"],
      [2025, "January"],
    ]);
  });

  it("marks the first and last card of a day, the day's last block and where each card is", () => {
    const cards = layout.rows.filter((r) => r.kind === "card");
    expect(cards.map((c) => c.kind === "card" && [c.key, c.isFirst, c.isLast, c.dayLastId])).toEqual([
      ["a", true, false, "b"],
      ["b", false, true, "b"],
      ["c", true, true, "c"],
      ["d", true, true, "d"],
    ]);
    expect(layout.rowOfBlock.get("c")).toBe(3);
    expect(layout.hasLockedBlocks).toBe(true);
    expect(layout.dateKeys).toEqual(["2026-02-03", "2026-01-31", "2025-01-02"]);
  });

  it("groups drawn rows into runs of consecutive rows cut at days and dividers", () => {
    // Rows 0..3 in view and the far card of row 5 drawn on its own.
    const runs = groupDrawnRows(layout.rows, [0, 1, 2, 3, 5]);
    expect(runs.map((r) => [r.first, r.last, r.parts.map((p) => [p.dateKey, p.divider, p.indexes])])).toEqual([
      [
        0,
        3,
        [
          ["2026-02-03", false, [0, 1]],
          ["2026-01-31", true, [2]],
          ["2026-01-31", false, [3]],
        ],
      ],
      [5, 5, [["2025-01-02", false, [5]]]],
    ]);
  });
});

describe("card height estimate", () => {
  it.each([
    ["", 1],
    ["one line", 1],
    ["two\nlines", 2],
    ["x".repeat(25), 3],
    ["x".repeat(10) + "\n\n" + "x".repeat(11), 4],
  ])("%j takes %i lines at 10 characters a line", (text, lines) => {
    expect(estimateCardHeight(text, 20, 40, 10)).toBe(40 + 20 * lines);
  });
});
