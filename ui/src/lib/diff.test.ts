import { describe, expect, it } from "vitest";
import { smallestChange } from "./diff";

const apply = (text: string, c: ReturnType<typeof smallestChange>) =>
  c ? text.slice(0, c.from) + c.insert + text.slice(c.to) : text;

describe("smallestChange", () => {
  it.each([
    ["equal texts", "same", "same", null],
    ["append", "abc", "abcd", { from: 3, to: 3, insert: "d" }],
    ["delete in the middle", "abcdef", "abef", { from: 2, to: 4, insert: "" }],
    ["replace all", "abc", "xyz", { from: 0, to: 3, insert: "xyz" }],
    ["repeated letters keep the suffix off the prefix", "aaa", "aaaa", { from: 3, to: 3, insert: "a" }],
    // 😀 and 😃 share their high surrogate: the change must take the whole pair.
    ["pair with a shared high half", "a😀b", "a😃b", { from: 1, to: 3, insert: "😃" }],
    // 😀 (D83D DE00) and 🙀 (D83D DE40) share the high half.
    ["pair at the very end", "x😀", "x🙀", { from: 1, to: 3, insert: "🙀" }],
    // U+1D600 (D835 DE00) and 😀 (D83D DE00) share the low half: the suffix must not start there.
    ["pair with a shared low half", "a\u{1D600}b", "a\u{1F600}b", { from: 1, to: 3, insert: "\u{1F600}" }],
    ["Korean text", "안녕하세요", "안녕히 가세요", { from: 2, to: 3, insert: "히 가" }],
  ])("%s", (_name, before, after, expected) => {
    const change = smallestChange(before, after);
    expect(change).toEqual(expected);
    expect(apply(before, change)).toBe(after);
    if (change) {
      // Neither end of the replaced range splits a surrogate pair.
      for (const pos of [change.from, change.to]) {
        const c = before.charCodeAt(pos);
        expect(c >= 0xdc00 && c <= 0xdfff).toBe(false);
      }
    }
  });
});
