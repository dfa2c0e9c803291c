import { describe, expect, it } from "vitest";
import type { BlockRecord } from "./records";
import { makePlaceholder, pickCollectionColor, reuseRecords, sameVisibleList, sortBlocks, withPlaceholder } from "./order";

const rec = (blockId: string, assignedDate: string, sortKey: string, extra: Partial<BlockRecord> = {}): BlockRecord => ({
  blockId,
  content: "",
  contentType: "markdown",
  assignedDate,
  sortKey,
  createdAt: "",
  updatedAt: "",
  version: "v",
  isLocked: false,
  isSealed: false,
  title: null,
  collectionIds: [],
  ...extra,
});

const ids = (list: BlockRecord[]) => list.map((r) => r.blockId);

describe("sortBlocks", () => {
  const records = [
    rec("b", "2026-03-01", "a1"),
    rec("a", "2026-03-01", "a0"),
    rec("c", "2026-03-02", "a0"),
    rec("old", "2025-12-31", "Zz"),
  ];

  it("orders days newest first by default and oldest first for asc, blocks always by sort key", () => {
    expect(ids(sortBlocks(records, "desc"))).toEqual(["c", "a", "b", "old"]);
    expect(ids(sortBlocks(records, "asc"))).toEqual(["old", "a", "b", "c"]);
  });

  it("compares sort keys by UTF-16 code units, as the database does", () => {
    const keys = [rec("upper", "d", "Z"), rec("lower", "d", "a"), rec("longer", "d", "a0"), rec("astral", "d", "\u{1F600}"), rec("bmp", "d", "\uFF5E")];
    // Upper case before lower case, a prefix first, and an astral character (high surrogate
    // 0xD83D) before U+FF5E although its code point is greater.
    expect(ids(sortBlocks(keys, "asc"))).toEqual(["upper", "lower", "longer", "astral", "bmp"]);
  });

  it("drops records without id, date or sort key", () => {
    const broken = [rec("", "d", "a"), rec("x", "", "a"), rec("y", "d", ""), rec("ok", "d", "a")];
    expect(ids(sortBlocks(broken, "desc"))).toEqual(["ok"]);
  });
});

describe("withPlaceholder", () => {
  const today = "2026-03-02";
  const ph = makePlaceholder(today, "2026-03-02T08:00:00.000Z");
  it.each([
    ["desc: before the first earlier day", "desc", ["2026-03-05", "2026-03-01"], 1],
    ["asc: before the first later day", "asc", ["2026-03-01", "2026-03-05"], 1],
    ["desc: at the end when every day is later", "desc", ["2026-03-05", "2026-03-04"], 2],
    ["asc: at the start when every day is later", "asc", ["2026-03-04", "2026-03-05"], 0],
    ["empty list", "desc", [], 0],
  ] as const)("%s", (_n, order, dates, at) => {
    const list = withPlaceholder(dates.map((d, i) => rec(`r${i}`, d, "a0")), order, ph);
    expect(list.findIndex((r) => r.blockId === "__placeholder__")).toBe(at);
    expect(list[at]).toMatchObject({ assignedDate: today, sortKey: "a0", version: "", content: "" });
  });

  it("adds none when a record has today's date", () => {
    const list = withPlaceholder([rec("t", today, "a0")], "desc", ph);
    expect(ids(list)).toEqual(["t"]);
  });
});

describe("list identity", () => {
  it("treats placeholders of one date as equal and other new objects as different", () => {
    const a = rec("a", "d", "a0");
    const p1 = makePlaceholder("2026-01-01", "x");
    const p2 = makePlaceholder("2026-01-01", "y");
    expect(sameVisibleList([a, p1], [a, p2])).toBe(true);
    expect(sameVisibleList([a, p1], [a, makePlaceholder("2026-01-02", "y")])).toBe(false);
    expect(sameVisibleList([a], [{ ...a }])).toBe(false);
    expect(sameVisibleList([a], [a, p1])).toBe(false);
  });

  it("keeps the held object of an unchanged record and takes the loaded one otherwise", () => {
    const held = [rec("a", "d", "a0", { collectionIds: ["x"] }), rec("b", "d", "a1")];
    const loaded = [rec("a", "d", "a0", { collectionIds: ["x"] }), rec("b", "d", "a1", { version: "w" }), rec("c", "d", "a2")];
    const out = reuseRecords(held, loaded);
    expect(out[0]).toBe(held[0]);
    expect(out[1]).toBe(loaded[1]);
    expect(out[2]).toBe(loaded[2]);
    const reordered = reuseRecords(held, [rec("a", "d", "a0", { collectionIds: ["y"] })]);
    expect(reordered[0]).not.toBe(held[0]);
  });
});

describe("pickCollectionColor", () => {
  const all = ["brown", "orange", "yellow", "green", "teal", "blue", "purple", "pink", "red", "gray"];
  it.each([
    ["none used", [], "brown"],
    ["first ones used", ["brown", "orange"], "yellow"],
    ["a gap", ["brown", "yellow"], "orange"],
    ["all ten used", all, "brown"],
    ["eleven collections", [...all, "brown"], "orange"],
  ])("%s", (_n, used, expected) => {
    expect(pickCollectionColor(used)).toBe(expected);
  });
});
