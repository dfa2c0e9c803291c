import { ChangeSet, Text } from "@codemirror/state";
import { describe, expect, it, vi } from "vitest";
import { fenceFromInput, removedIds, scanTokens, updateTokens } from "./fence";
import { LANGUAGES, forgetLoadedLanguages, isLanguage, languageSource, loadLanguage, shownLanguage } from "./languages";

const ID = "0190a4c2-7b1e-7c3d-8e4f-123456789abc";
const ID2 = "0190a4c2-7b1e-7c3d-bfff-000000000000";

describe("fence tokens", () => {
  it.each([
    ["own line", "```" + ID + "```", [ID]],
    ["inside text", "see ```" + ID + "``` and ```" + ID2 + "```!", [ID, ID2]],
    ["version 4", "```0190a4c2-7b1e-4c3d-8e4f-123456789abc```", []],
    ["variant c", "```0190a4c2-7b1e-7c3d-ce4f-123456789abc```", []],
    ["upper case", "```0190A4C2-7b1e-7c3d-8e4f-123456789abc```", []],
    ["two backticks", "``" + ID + "```", []],
    ["space inside", "``` " + ID + "```", []],
  ])("%s", (_name, text, ids) => {
    expect(scanTokens(text).map((t) => t.id)).toEqual(ids);
  });

  it("gives offsets of the whole token", () => {
    const text = "ab\n```" + ID + "```";
    expect(scanTokens(text)).toEqual([{ id: ID, from: 3, to: text.length }]);
  });

  it("reports only ids that left the text, once", () => {
    const a = scanTokens("```" + ID + "```\n```" + ID2 + "```\n```" + ID + "```");
    expect(removedIds(a, scanTokens("```" + ID2 + "```"))).toEqual([ID]);
    // Moving a token is not removing it.
    expect(removedIds(a, scanTokens("x```" + ID2 + "``` ```" + ID + "```"))).toEqual([]);
  });
});

describe("tokens kept up to date by the edits", () => {
  const token = (id: string) => "```" + id + "```";
  const pieces = [token(ID), token(ID2), "`", "``", "```", "\n", "a", "b c", "0190a4c2-7b1e-7c3d-8e4f-123456789abc", "\n\n"];
  // A small random generator with a fixed seed, so that a failure can be replayed.
  const random = (seed: number) => () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);

  it("match a scan of the whole text after random edits, several at once too", () => {
    const next = random(7);
    const pick = <T,>(xs: readonly T[]) => xs[Math.floor(next() * xs.length)];
    for (let round = 0; round < 300; round++) {
      let doc = Text.of(Array.from({ length: 1 + Math.floor(next() * 6) }, () => pick(pieces) + pick(pieces)).join("\n").split("\n"));
      let tokens: readonly ReturnType<typeof scanTokens>[number][] = scanTokens(doc.toString());
      for (let edit = 0; edit < 20; edit++) {
        const specs = [];
        let at = 0;
        for (let n = 0; n < 1 + Math.floor(next() * 3) && at <= doc.length; n++) {
          const from = at + Math.floor(next() * (doc.length - at + 1));
          const to = Math.min(doc.length, from + Math.floor(next() * 8));
          specs.push({ from, to, insert: next() < 0.7 ? pick(pieces) : "" });
          at = to + 1;
        }
        const changes = ChangeSet.of(specs, doc.length);
        const before = tokens;
        doc = changes.apply(doc);
        const updated = updateTokens(before, changes, doc);
        const scanned = scanTokens(doc.toString());
        expect(updated.tokens, `round ${round}, edit ${edit}: ${JSON.stringify(doc.toString())}`).toEqual(scanned);
        if (updated.same) expect(scanned.map((t) => t.id)).toEqual(before.map((t) => t.id));
        tokens = updated.tokens;
      }
    }
  });

  it("say when no token stood on a changed line", () => {
    const doc = Text.of(["plain", token(ID), "more"]);
    const typed = ChangeSet.of({ from: 5, insert: "!" }, doc.length);
    expect(updateTokens(scanTokens(doc.toString()), typed, typed.apply(doc)).same).toBe(true);
    const beside = ChangeSet.of({ from: 6, insert: "x " }, doc.length);
    const after = beside.apply(doc);
    expect(updateTokens(scanTokens(doc.toString()), beside, after)).toEqual({ tokens: scanTokens(after.toString()), same: false });
  });
});

describe("creating a fence by typing", () => {
  const token = "```" + ID + "```";
  // [line text with | where the input goes, input, expected text with | for the caret, or null]
  it.each([
    ["third backtick on a backtick line", "``|", "`", token + "\n|"],
    ["blanks around the backticks", "  `|` ", "`", token + "\n|"],
    ["third backtick after text", "code ``|", "`", "code \n" + token + "\n|"],
    ["tail kept on its line", "a``|b", "`", "ab\n" + token + "\n|"],
    ["three pasted after text", "note |", "```", "note \n" + token + "\n|"],
    ["one backtick elsewhere", "a|b", "`", null],
    ["no backtick", "``|", "x", null],
    ["three pasted alone on an empty line", "|", "```", token + "\n|"],
  ])("%s", (_name, marked, input, expected) => {
    const at = marked.indexOf("|");
    const line = marked.replace("|", "");
    const plan = fenceFromInput(10, line, 10 + at, 10 + at, input, ID);
    if (expected === null) return expect(plan).toBeNull();
    expect(plan).not.toBeNull();
    const text = plan!.insert;
    const caret = plan!.cursor - 10;
    expect(text.slice(0, caret) + "|" + text.slice(caret)).toBe(expected);
  });
});

describe("language modes", () => {
  it("lists the 21 modes in selector order with JavaScript first", () => {
    expect(LANGUAGES).toHaveLength(21);
    expect(LANGUAGES[0]).toBe("javascript");
    expect(new Set(LANGUAGES).size).toBe(21);
  });

  it.each([
    ["python", "python"],
    ["plain", "plain"],
    ["Python", "javascript"],
    ["brainfuck", "javascript"],
    [null, "javascript"],
    [42, "javascript"],
  ])("stored %j shows as %s", (stored, shown) => {
    expect(shownLanguage(stored)).toBe(shown);
    expect(isLanguage(stored)).toBe(stored === shown);
  });

  it("bundles four families, fetches the rest and highlights nothing for text", () => {
    const by = (kind: string) => LANGUAGES.filter((l) => languageSource(l) === kind);
    expect(by("bundled")).toEqual(["javascript", "typescript", "jsx", "tsx", "css", "html", "markdown"]);
    expect(by("none")).toEqual(["text", "plain"]);
    expect(by("fetched")).toHaveLength(12);
  });

  it("fetches a mode once, and again after a failure", async () => {
    forgetLoadedLanguages();
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const fetch = vi.fn().mockRejectedValueOnce(new Error("offline")).mockResolvedValue({ name: "rust" });
    expect(await loadLanguage("rust", fetch)).toBeNull();
    expect(error).toHaveBeenCalledWith("Failed to load language rust:", expect.any(Error));
    const [a, b] = await Promise.all([loadLanguage("rust", fetch), loadLanguage("rust", fetch)]);
    expect(a).toEqual({ name: "rust" });
    expect(b).toBe(a);
    expect(fetch).toHaveBeenCalledTimes(2);
    expect(await loadLanguage("text", fetch)).toBeNull();
    expect(fetch).toHaveBeenCalledTimes(2);
    error.mockRestore();
  });

  it("really loads a fetched mode", async () => {
    forgetLoadedLanguages();
    const lang = await loadLanguage("python");
    expect(lang?.name).toBe("python");
  });
});
