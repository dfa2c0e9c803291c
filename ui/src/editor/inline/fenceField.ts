// The fence field: the tokens of a block editor's text, kept in step with every change. A
// token never spans lines, so only the lines a change touched are read again.
import { type EditorState, StateField } from "@codemirror/state";
import { type FenceToken, scanTokens, updateTokens } from "./fence";

export interface FenceState {
  readonly tokens: readonly FenceToken[];
  // True when the last change touched no line that holds a token, before or after: the
  // tokens only moved with the text.
  readonly moved: boolean;
}

export const fenceField = StateField.define<FenceState>({
  create(state) {
    return { tokens: scanTokens(state.doc.toString()), moved: false };
  },
  update(value, tr) {
    if (!tr.docChanged) return value;
    const { tokens, same } = updateTokens(value.tokens, tr.changes, tr.newDoc);
    return { tokens, moved: same };
  },
});

// The tokens of an editor's text; none where the field is not installed.
export function fenceTokens(state: EditorState): readonly FenceToken[] {
  return state.field(fenceField, false)?.tokens ?? [];
}
