// The find bar's state and operations: the query, the matches of the visible timeline in
// display order, and the current one, shown by selecting it in its editor or scrolling its
// title into view.
import { EditorSelection } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { create } from "zustand";
import { blockIdOf } from "../../editor/blockId";
import { keepSelectionOnActivation } from "../../editor/blockEditor";
import { setFind, setOpenQuery } from "../../editor/findField";
import { collectMatches, firstNotBefore, type Match, stepIndex } from "../../lib/findMatches";
import { PLACEHOLDER_ID } from "../../lib/records";
import { useBlockStore } from "../../stores/blockStore";
import { isHidden } from "../../stores/predicates";
import { scrollBlockIntoView } from "../timeline/blockScroll";

interface FindState {
  isOpen: boolean;
  query: string;
  matches: Match[];
  current: number;
}

export const useFindStore = create<FindState>()(() => ({ isOpen: false, query: "", matches: [], current: -1 }));

function positions(): (blockId: string) => number {
  const index = new Map(useBlockStore.getState().sortedBlocks.map((b, i) => [b.blockId, i]));
  return (id) => index.get(id) ?? -1;
}

function collect(query: string): Match[] {
  const s = useBlockStore.getState();
  return collectMatches(
    s.sortedBlocks
      .filter((b) => b.blockId !== PLACEHOLDER_ID)
      .map((b) => ({
        blockId: b.blockId,
        isLocked: b.isLocked,
        title: b.title,
        hidden: isHidden(b),
        content: s.getBlockContent(b.blockId),
      })),
    query,
  );
}

function currentMatch(): Match | null {
  const { matches, current } = useFindStore.getState();
  return current >= 0 ? (matches[current] ?? null) : null;
}

// The find value of one block's editor: the open query and, for the current match's editor,
// that match.
function findValueFor(blockId: string) {
  const { isOpen, query } = useFindStore.getState();
  const match = currentMatch();
  const mine = isOpen && match && match.field === "content" && match.blockId === blockId;
  return { query: isOpen ? query : "", current: mine ? { from: match.from, to: match.to } : null };
}

function updateMarks(): void {
  const { isOpen, query } = useFindStore.getState();
  setOpenQuery(isOpen ? query : "");
  for (const [blockId, view] of useBlockStore.getState().blockRefs) view.dispatch({ effects: setFind.of(findValueFor(blockId)) });
}

function showMatch(matches: Match[], current: number): void {
  useFindStore.setState({ matches, current });
  updateMarks();
  const match = current >= 0 ? matches[current] : null;
  if (!match) return;
  if (match.field === "title") {
    scrollBlockIntoView(match.blockId, "center");
    return;
  }
  selectMatch(match);
}

// Editors exist only for blocks near the view: a far block is scrolled to first, and its match
// is selected once the scroll has ended there and its editor has been made.
let waitingFor: Match | null = null;
let scrollingTo: Match | null = null;

function selectMatch(match: Match): void {
  const view = useBlockStore.getState().blockRefs.get(match.blockId);
  if (!view) {
    waitingFor = match;
    scrollingTo = match;
    scrollBlockIntoView(match.blockId, "center", () => {
      if (scrollingTo === match) scrollingTo = null;
      if (waitingFor === match && useBlockStore.getState().blockRefs.has(match.blockId)) selectMatch(match);
    });
    return;
  }
  waitingFor = null;
  const length = view.state.doc.length;
  const from = Math.min(match.from, length);
  const to = Math.min(match.to, length);
  // No focus: the find input keeps it.
  view.dispatch({
    selection: EditorSelection.single(from, to),
    effects: EditorView.scrollIntoView(from, { y: "center" }),
  });
}


// The content match at the start of the active editor's selection, if there is one.
function anchor(): Match | null {
  const s = useBlockStore.getState();
  const id = s.activeBlockId;
  const view = id ? s.blockRefs.get(id) : undefined;
  if (!id || !view) return null;
  const at = view.state.selection.main.from;
  return { blockId: id, field: "content", from: at, to: at };
}

export const findActions = {
  // A new editor (also one made again from its kept state) takes the bar's current value, and
  // a match waiting for that block's editor is shown in it.
  editorReady(view: EditorView) {
    const blockId = blockIdOf(view.state);
    if (!blockId || useBlockStore.getState().blockRefs.get(blockId) !== view) return;
    view.dispatch({ effects: setFind.of(findValueFor(blockId)) });
    const match = currentMatch();
    if (match && waitingFor === match && scrollingTo !== match && match.blockId === blockId) selectMatch(match);
  },

  open(prefill?: string) {
    useFindStore.setState({ isOpen: true });
    if (prefill !== undefined) findActions.setQuery(prefill);
    else findActions.refresh();
  },

  close() {
    useFindStore.setState({ isOpen: false, matches: [], current: -1 });
    updateMarks();
  },

  setQuery(query: string) {
    useFindStore.setState({ query });
    const matches = collect(query);
    showMatch(matches, firstNotBefore(matches, anchor(), positions()));
  },

  step(direction: 1 | -1) {
    const old = currentMatch();
    const matches = collect(useFindStore.getState().query);
    if (matches.length === 0) {
      useFindStore.setState({ matches: [], current: -1 });
      updateMarks();
      return;
    }
    showMatch(matches, stepIndex(matches, old, direction, positions()));
  },

  refresh() {
    if (!useFindStore.getState().isOpen) return;
    const old = currentMatch();
    const matches = collect(useFindStore.getState().query);
    useFindStore.setState({ matches, current: firstNotBefore(matches, old, positions()) });
    updateMarks();
  },

  finish() {
    const match = currentMatch();
    findActions.close();
    if (!match || match.field !== "content") return;
    const view = useBlockStore.getState().blockRefs.get(match.blockId);
    if (!view) return;
    // The match stays selected through the block's activation, focused before the next key:
    // typing replaces it, with no moment where keys land elsewhere in the block.
    if (useBlockStore.getState().activeBlockId !== match.blockId) keepSelectionOnActivation(view);
    view.focus();
    useBlockStore.getState().setActiveBlockId(match.blockId);
  },
};
