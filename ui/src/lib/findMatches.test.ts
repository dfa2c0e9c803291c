import { describe, expect, it } from "vitest";
import { collectMatches, findMatches, firstNotBefore, type Match, stepIndex } from "./findMatches";

const token = "```0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b```";

describe("findMatches", () => {
  it("finds case-insensitively, left to right, without overlaps, at original offsets", () => {
    const cases: [string, string, [number, number][]][] = [
      ["Hello hello HELLO", "hello", [[0, 5], [6, 11], [12, 17]]],
      ["aaa", "aa", [[0, 2]]],
      ["aaaa", "aa", [[0, 2], [2, 4]]],
      ["abc", "", []],
      ["abc", "x", []],
      // "İ" lowers to two units: offsets stay those of the original text.
      ["İstanbul istanbul", "istanbul", [[9, 17]]],
      ["xİy İ", "i̇", [[1, 2], [4, 5]]],
      ["İİa", "a", [[2, 3]]],
      ["straße STRASSE Straße", "straße", [[0, 6], [15, 21]]],
      ["ẞ and ß", "ß", [[0, 1], [6, 7]]],
      ["😀A😀a", "a", [[2, 3], [5, 6]]],
    ];
    for (const [text, query, expected] of cases) {
      expect(findMatches(text, query).map((r) => [r.from, r.to]), `${text} / ${query}`).toEqual(expected);
    }
  });

  it("marks whole characters of the original where a match ends inside a lowered one", () => {
    // "i" matches the first unit of "i̇" (the lowered "İ"): the mark covers the whole "İ".
    const text = "aİb";
    const [m] = findMatches(text, "i");
    expect(text.slice(m.from, m.to)).toBe("İ");
    expect(findMatches("İİ", "i")).toEqual([
      { from: 0, to: 1 },
      { from: 1, to: 2 },
    ]);
  });

  it("never matches inside an inline code token", () => {
    expect(findMatches(`x\n${token}\ny`, "0190a1b2")).toEqual([]);
    expect(findMatches(`${token} 7e5f`, "7e5f")).toEqual([{ from: token.length + 1, to: token.length + 5 }]);
  });
});

describe("collectMatches", () => {
  const blocks = [
    { blockId: "a", isLocked: false, title: "Plan", hidden: false, content: "plan one" },
    { blockId: "b", isLocked: true, title: "Secret PLAN", hidden: true, content: "plan hidden" },
    { blockId: "c", isLocked: true, title: "plan b", hidden: false, content: "a plan" },
  ];

  it("searches texts of shown blocks and titles of locked ones only, title first", () => {
    expect(collectMatches(blocks, "PLAN").map((m) => `${m.blockId}:${m.field}:${m.from}`)).toEqual([
      "a:content:0",
      "b:title:7",
      "c:title:0",
      "c:content:2",
    ]);
    expect(collectMatches(blocks, "")).toEqual([]);
  });
});

describe("stepping", () => {
  const order = ["a", "b", "c"];
  const pos = (id: string) => order.indexOf(id);
  const m = (blockId: string, field: "title" | "content", from: number): Match => ({ blockId, field, from, to: from + 1 });
  const matches = [m("a", "content", 0), m("a", "content", 5), m("b", "title", 0), m("c", "content", 1)];

  it("moves forward and back in display order and wraps at both ends", () => {
    const cases: [Match | null, 1 | -1, number][] = [
      [null, 1, 0],
      [null, -1, 3],
      [matches[0], 1, 1],
      [matches[1], 1, 2],
      [matches[3], 1, 0],
      [matches[0], -1, 3],
      [matches[2], -1, 1],
      // A current match that is gone: the next one after where it stood.
      [m("b", "content", 3), 1, 3],
      [m("b", "content", 3), -1, 2],
      // A block no longer in the list counts as before every other.
      [m("gone", "content", 0), 1, 0],
      [m("gone", "content", 0), -1, 3],
    ];
    for (const [current, direction, expected] of cases) {
      expect(stepIndex(matches, current, direction, pos), JSON.stringify([current, direction])).toBe(expected);
    }
    expect(stepIndex([], null, 1, pos)).toBe(-1);
  });

  it("starts at the first match not before the anchor", () => {
    expect(firstNotBefore(matches, null, pos)).toBe(0);
    expect(firstNotBefore(matches, m("a", "content", 3), pos)).toBe(1);
    expect(firstNotBefore(matches, m("a", "content", 5), pos)).toBe(1);
    expect(firstNotBefore(matches, m("c", "content", 9), pos)).toBe(0);
    expect(firstNotBefore([], null, pos)).toBe(-1);
  });
});
