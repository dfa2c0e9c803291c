import { describe, expect, it } from "vitest";
import { codeProblem, groupCode, isValidCode, normaliseCode, reformat, relativeTime, remainingTime } from "./codes";

const CODE = "ABCD0123EFGH4567JKMN89PQRSTV";

describe("codes as typed", () => {
  it("normalises case, separators and look-alike letters", () => {
    const cases: [string, string][] = [
      ["abcd efgh", "ABCDEFGH"],
      ["ab–cd—ef−gh‐ij", "ABCDEFGHIJ".replace("I", "1")],
      ["o l i O L I", "011011"],
      ["a\tb\n-c", "ABC"],
      ["uu", "UU"],
    ];
    for (const [text, out] of cases) expect(normaliseCode(text), text).toBe(out);
    expect(groupCode(CODE)).toBe("ABCD-0123-EFGH-4567-JKMN-89PQ-RSTV");
    expect(groupCode("ABCDE")).toBe("ABCD-E");
    expect(groupCode("")).toBe("");
  });

  it("tells a valid code, a prefix, a long code and a foreign character apart", () => {
    const cases: [string, boolean, string | null][] = [
      [CODE, true, null],
      [CODE.slice(0, 10), false, null],
      [CODE + "A", false, "The code is too long."],
      ["ABCU", false, "The code contains characters that aren't used in codes."],
      [CODE.slice(0, 27) + "!", false, "The code contains characters that aren't used in codes."],
    ];
    for (const [text, valid, problem] of cases) {
      expect(isValidCode(text), text).toBe(valid);
      expect(codeProblem(text), text).toBe(problem);
    }
  });

  it("keeps the caret after the symbol it followed", () => {
    const cases: [string, number, string, number][] = [
      ["abcd", 4, "ABCD", 4],
      ["abcde", 5, "ABCD-E", 6],
      ["ABCD-EF", 5, "ABCD-EF", 4],
      ["ABCDX-EF", 5, "ABCD-XEF", 6],
      ["ab cd ef", 8, "ABCD-EF", 7],
      ["", 0, "", 0],
      ["-", 1, "", 0],
    ];
    for (const [text, caret, value, at] of cases) expect(reformat(text, caret), text).toEqual({ value, caret: at });
  });
});

describe("time texts", () => {
  const now = Date.parse("2026-12-26T12:00:00Z");
  const ago = (s: number) => new Date(now - s * 1000).toISOString();

  it("says how long ago, rounding halves up", () => {
    const cases: [string | null, string | null][] = [
      [null, null],
      ["not a time", null],
      [ago(44), "just now"],
      [ago(44.5), "1 min ago"],
      [ago(45), "1 min ago"],
      [ago(-30), "just now"],
      [ago(3569), "59 min ago"],
      [ago(3570), "1 h ago"],
      [ago(23 * 3600), "23 h ago"],
      [ago(84600), "1 d ago"],
      ["2026-12-26T13:00:00+01:00", "just now"],
    ];
    for (const [iso, text] of cases) expect(relativeTime(iso, now), String(iso)).toBe(text);
  });

  it("shows the seconds left as m:ss", () => {
    expect([299, 299.9, 60, 5, 0, -3].map(remainingTime)).toEqual(["4:59", "4:59", "1:00", "0:05", "0:00", "0:00"]);
  });
});
