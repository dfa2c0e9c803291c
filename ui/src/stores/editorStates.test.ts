// The kept editor states tell when a kept undo history goes for good: what only it could bring
// back (a removed code box's record) is deleted then, and not before.
import { EditorState } from "@codemirror/state";
import { describe, expect, it } from "vitest";
import { forgetEditorState, isKeptState, keepEditorState, onKeptStateDropped, takeEditorState } from "./editorStates";

const dropped: EditorState[] = [];
onKeptStateDropped((state) => dropped.push(state));

const entry = (state: EditorState) => ({ state, scrollTop: 0, scrollLeft: 0, hadFocus: false });

describe("kept editor states", () => {
  it("tell of a history that goes (forgotten, or replaced by another) and not of one taken or kept again", () => {
    const first = EditorState.create({ doc: "one" });
    const second = EditorState.create({ doc: "two" });
    const name = (s: EditorState) => (s === first ? "first" : s === second ? "second" : "other");
    const cases: [string, () => void, string[]][] = [
      ["kept", () => keepEditorState("a", entry(first)), []],
      ["kept again as it is", () => keepEditorState("a", entry(first)), []],
      ["replaced by another state", () => keepEditorState("a", entry(second)), ["first"]],
      ["taken by an editor", () => void takeEditorState("a"), []],
      ["forgotten after it was taken", () => forgetEditorState("a"), []],
      ["kept once more and forgotten", () => (keepEditorState("a", entry(first)), forgetEditorState("a")), ["first"]],
    ];
    for (const [what, step, expected] of cases) {
      dropped.length = 0;
      step();
      expect(dropped.map(name), what).toEqual(expected);
    }
  });

  it("know which state is kept for a block", () => {
    const state = EditorState.create({ doc: "x" });
    keepEditorState("b", entry(state));
    expect(isKeptState("b", state)).toBe(true);
    expect(isKeptState("b", EditorState.create({ doc: "x" }))).toBe(false);
    expect(isKeptState("c", state)).toBe(false);
    takeEditorState("b");
    expect(isKeptState("b", state)).toBe(false);
  });
});
