// The id of the block an editor shows, carried in the editor's own state: the inline code
// widgets, the fence watcher and the find bar read it from there.
import { type EditorState, Facet } from "@codemirror/state";

export const editorBlockId = Facet.define<string, string | null>({ combine: (ids) => ids[0] ?? null });

export function blockIdOf(state: EditorState): string | null {
  return state.facet(editorBlockId);
}
