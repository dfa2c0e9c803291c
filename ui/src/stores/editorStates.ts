// The editor state (text, selection, undo history) of every block whose card has left the
// view, kept for the page's life so that the block's editor comes back as it was. Never kept
// for the today placeholder (a new placeholder starts empty; the block made from it takes its
// state) nor for a hidden locked block, and forgotten when the block goes or the vault
// closes, so no locked text stays behind.
import type { EditorState } from "@codemirror/state";

export interface KeptEditor {
  state: EditorState;
  scrollTop: number;
  scrollLeft: number;
  hadFocus: boolean;
}

const kept = new Map<string, KeptEditor>();
const droppedListeners: ((state: EditorState) => void)[] = [];

// Told of every kept state that goes without an editor made from it: what only its undo
// history could bring back cannot come back any more.
export function onKeptStateDropped(listener: (state: EditorState) => void): void {
  droppedListeners.push(listener);
}

function dropped(entry: KeptEditor | undefined): void {
  if (entry) for (const listener of droppedListeners) listener(entry.state);
}

export function keepEditorState(blockId: string, entry: KeptEditor): void {
  const old = kept.get(blockId);
  kept.set(blockId, entry);
  if (old && old.state !== entry.state) dropped(old);
}

export function isKeptState(blockId: string, state: EditorState): boolean {
  return kept.get(blockId)?.state === state;
}

// The kept state, taken out: an editor made from it owns it from then on.
export function takeEditorState(blockId: string): KeptEditor | undefined {
  const entry = kept.get(blockId);
  kept.delete(blockId);
  return entry;
}

export function forgetEditorState(blockId: string): void {
  const entry = kept.get(blockId);
  kept.delete(blockId);
  dropped(entry);
}
