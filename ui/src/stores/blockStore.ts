// The block list, the content cache and versioned autosave.
//
// The cache is the source of every editor's text. A local edit gets a new version and a dirty
// entry; its own 1000 ms timer saves it. Reloads never overwrite a dirty entry and replace a
// clean one only with a newer version. Everything runs on the page's one script thread;
// operations interleave only where they wait for a command or a timer.
import { type Text, Transaction } from "@codemirror/state";
import type { EditorView } from "@codemirror/view";
import { create, type StoreApi, type UseBoundStore } from "zustand";
import { invoke } from "../bridge";
import { t } from "../i18n";
import { todayDate } from "../lib/dates";
import { smallestChange } from "../lib/diff";
import { errorText } from "../lib/errorText";
import { makePlaceholder, reuseRecords, sameCollections, sameVisibleList, sortBlocks, withPlaceholder } from "../lib/order";
import { type BlockRecord, PLACEHOLDER_ID, VAULT_VIEW } from "../lib/records";
import { newUuid } from "../lib/uuid";
import { useCollectionStore } from "./collectionStore";
import { forgetEditorState, keepEditorState } from "./editorStates";
import { dateSortOrder, getSkipDeleteConfirmation } from "./preferences";
import { isHidden, viewCollectionArg, viewIncludes } from "./predicates";
import { showToast } from "./toastStore";
import { useVaultStore } from "./vaultStore";

export const SAVE_DELAY_MS = 1000;
export const REFUSED_NOTICE = "Synced changes from another device";
// Retries of a failed save back off up to this delay, at most this many times in a row; the
// entry stays dirty after that, and the next edit, reload or flush saves it.
const RETRY_MAX_MS = 30_000;
const RETRY_LIMIT = 20;

// One block's text as the interface knows it. Entries are replaced, never changed in place,
// so a save can tell whether its own entry is still the current one.
export interface CacheEntry {
  readonly content: string;
  readonly version: string;
  readonly isDirty: boolean;
}

export interface NavigationOptions {
  columnOffset?: number;
}

export interface DeleteOptions {
  mergeWithPrevious?: boolean;
}

export interface BlockState {
  blocks: BlockRecord[];
  sortedBlocks: BlockRecord[];
  externalRevisions: Record<string, number>;
  activeBlockId: string | null;
  isLoading: boolean;
  // The first days are drawn and the rest of the timeline is still being read.
  isLoadingRest: boolean;
  blockRefs: Map<string, EditorView>;
  isConvertingPlaceholder: boolean;
  pendingDeleteBlockId: string | null;
  pendingDeleteOptions: DeleteOptions | null;

  getBlockContent: (blockId: string) => string;
  getExternalContent: (blockId: string) => string | null;
  getActiveBlockEditor: () => EditorView | undefined;
  setActiveBlockId: (blockId: string | null) => void;
  setBlockRef: (blockId: string, editor: EditorView) => void;
  deleteBlockRef: (blockId: string) => void;
  loadBlocks: () => Promise<void>;
  syncFromDatabase: () => Promise<void>;
  saveBlockContent: (blockId: string, text: string | Text) => void;
  createBlockAfterCurrent: (blockId: string) => Promise<void>;
  requestDeleteBlock: (blockId: string, options?: DeleteOptions) => Promise<void>;
  mergeBlockWithPrevious: (blockId: string) => Promise<void>;
  deleteBlock: (blockId: string, mergeWithPrevious?: boolean) => Promise<void>;
  confirmPendingDelete: () => Promise<void>;
  cancelPendingDelete: () => void;
  moveToPreviousBlock: (blockId: string, options?: NavigationOptions) => void;
  moveToNextBlock: (blockId: string, options?: NavigationOptions) => void;
}

// Module values no component subscribes to.
export const contentCache = new Map<string, CacheEntry>();
const saveTimers = new Map<string, ReturnType<typeof setTimeout>>();
const retries = new Map<string, { delay: number; count: number }>();
const pendingRevisions = new Set<string>();
let reloadGeneration = 0;
let databaseLoaded = false;

export const getCacheEntry = (blockId: string): CacheEntry | undefined => contentCache.get(blockId);
export const bumpGeneration = () => ++reloadGeneration;
export const currentGeneration = () => reloadGeneration;

const get = (): BlockState => useBlockStore.getState();
const set = (patch: Partial<BlockState>) => useBlockStore.setState(patch);
const later = (ms: number, fn: () => void) => setTimeout(fn, ms);
const nextTick = (fn: () => void) => setTimeout(fn, 0);

export function setCachedContent(blockId: string, content: string, version: string, isDirty: boolean): void {
  const before = contentCache.get(blockId);
  contentCache.set(blockId, { content, version, isDirty });
  if (!isDirty && before && before.content !== content) {
    if (pendingRevisions.size === 0) queueMicrotask(publishRevisions);
    pendingRevisions.add(blockId);
  }
}

// A user's edit, as an editor's document: turned into text once, when it is first read (by
// the save a second after the last key, or a find), not at every key of a long note.
function editedEntry(doc: string | Text, version: string): CacheEntry {
  let text: string | undefined;
  return {
    get content() {
      return (text ??= doc.toString());
    },
    version,
    isDirty: true,
  };
}

// Tells the editors of every block whose clean text changed, in one store update.
function publishRevisions(): void {
  if (pendingRevisions.size === 0) return;
  const next = { ...get().externalRevisions };
  for (const id of pendingRevisions) next[id] = (next[id] ?? 0) + 1;
  pendingRevisions.clear();
  set({ externalRevisions: next });
}

function dropCached(blockId: string): void {
  contentCache.delete(blockId);
  forgetEditorState(blockId);
  clearTimeout(saveTimers.get(blockId));
  saveTimers.delete(blockId);
  retries.delete(blockId);
}

export function scheduleSave(blockId: string, delay = SAVE_DELAY_MS): void {
  clearTimeout(saveTimers.get(blockId));
  saveTimers.set(
    blockId,
    setTimeout(() => {
      saveTimers.delete(blockId);
      void saveBlock(blockId);
    }, delay),
  );
}

function cancelSave(blockId: string): void {
  clearTimeout(saveTimers.get(blockId));
  saveTimers.delete(blockId);
}

// A failed save stays dirty and is tried again later, unless a newer edit has replaced it.
function retryLater(blockId: string, entry: CacheEntry): void {
  const last = retries.get(blockId) ?? { delay: SAVE_DELAY_MS, count: 0 };
  if (last.count >= RETRY_LIMIT) return;
  const next = { delay: Math.min(last.delay * 2, RETRY_MAX_MS), count: last.count + 1 };
  retries.set(blockId, next);
  if (contentCache.get(blockId) === entry && !saveTimers.has(blockId)) scheduleSave(blockId, next.delay);
}

// Marked remote: the editor neither reports it as the user's edit nor lets it delete the
// inline code blocks whose tokens the replaced text lacks; the callers keep the cache. Kept
// out of the undo history: undoing it would bring back text the store has already replaced
// (a merged block that is deleted, a refused save's stale text). As the smallest change, so
// that the user's own earlier edits of the unchanged text stay undoable.
export function replaceEditorText(editor: EditorView, text: string): void {
  const change = smallestChange(editor.state.doc.toString(), text);
  if (!change) return;
  editor.dispatch({
    changes: change,
    annotations: [Transaction.remote.of(true), Transaction.addToHistory.of(false)],
  });
}

// The inline code blocks of a merged block move to the block that takes its text before the
// merged block is deleted, which would delete them with it.
let moveInlineBlocks: (text: string, parentBlockId: string) => Promise<void> = async () => {};
export function setInlineBlockMover(mover: (text: string, parentBlockId: string) => Promise<void>): void {
  moveInlineBlocks = mover;
}

export async function saveBlock(blockId: string): Promise<void> {
  const entry = contentCache.get(blockId);
  if (!entry || !entry.isDirty) return;
  try {
    const saved = await invoke<boolean>("save_block_immediate", {
      blockId,
      content: entry.content,
      version: entry.version,
    });
    retries.delete(blockId);
    if (saved) {
      // Only this entry: a newer edit is another object and stays dirty.
      if (contentCache.get(blockId) === entry) contentCache.set(blockId, { ...entry, isDirty: false });
      return;
    }
    const record = await invoke<BlockRecord | null>("get_block_by_id", { blockId });
    if (!record) return;
    if (contentCache.get(blockId) !== entry) return;
    const editor = get().blockRefs.get(blockId);
    if (editor && editor.state.doc.toString() !== record.content) replaceEditorText(editor, record.content);
    // The replacement ran through the editor's change hook and scheduled a save of its own.
    cancelSave(blockId);
    setCachedContent(blockId, record.content, record.version, false);
    showToast(REFUSED_NOTICE, 3000);
  } catch (e) {
    console.error(`Failed to save block ${blockId}:`, e);
    if (errorText(e) === "VAULT_LOCKED") {
      // Saved again once the vault is open (unlocking flushes every dirty entry).
      showToast(t("vault.saveFailedLocked"), 4000);
      return;
    }
    retryLater(blockId, entry);
  }
}

// Saves every dirty entry, whether or not its timer is still pending.
export async function flushAll(): Promise<void> {
  for (const timer of saveTimers.values()) clearTimeout(timer);
  saveTimers.clear();
  const dirty = [...contentCache].filter(([, e]) => e.isDirty).map(([id]) => id);
  await Promise.all(dirty.map((id) => saveBlock(id)));
}

export async function flushOne(blockId: string): Promise<void> {
  cancelSave(blockId);
  await saveBlock(blockId);
}

export function buildVisibleList(records: readonly BlockRecord[]): BlockRecord[] {
  const view = useCollectionStore.getState().view;
  const order = dateSortOrder();
  const sorted = sortBlocks(
    records.filter((r) => viewIncludes(r, view)),
    order,
  );
  if (view === VAULT_VIEW && !useVaultStore.getState().unlocked) return sorted;
  return withPlaceholder(sorted, order, makePlaceholder(todayDate(), new Date().toISOString()));
}

export function resortVisible(): void {
  const next = buildVisibleList(get().blocks);
  if (!sameVisibleList(next, get().sortedBlocks)) set({ sortedBlocks: next });
}

export function replaceRecord(record: BlockRecord): void {
  bumpGeneration();
  const blocks = get().blocks.map((b) => (b.blockId === record.blockId ? record : b));
  set({ blocks, sortedBlocks: buildVisibleList(blocks) });
}

export function patchRecord(answer: BlockRecord, fields: (keyof BlockRecord)[]): void {
  const held = get().blocks.find((b) => b.blockId === answer.blockId);
  if (!held) return replaceRecord(answer);
  const patched: BlockRecord = { ...held };
  for (const f of fields) (patched as unknown as Record<string, unknown>)[f] = answer[f];
  replaceRecord(patched);
}

async function loadAll(): Promise<BlockRecord[]> {
  const list = await invoke<BlockRecord[]>("load_timeline_blocks");
  return Array.isArray(list) ? list : [];
}

interface TimelineStart {
  complete: boolean;
  blocks: BlockRecord[];
}

// The first days of the timeline in its order; none where that answer is not to be had, and
// the whole list is read instead.
async function loadStart(): Promise<TimelineStart | null> {
  try {
    const answer = await invoke<Partial<TimelineStart>>("load_timeline_start", { order: dateSortOrder(), today: todayDate() });
    if (!answer || typeof answer.complete !== "boolean" || !Array.isArray(answer.blocks)) return null;
    return { complete: answer.complete, blocks: answer.blocks };
  } catch (e) {
    console.error("Failed to load the first days:", e);
    return null;
  }
}

// Reads every block into the lists, keeping what was edited meanwhile. Answers false when a
// newer change of the lists came first and this answer was left out.
async function reloadFromDatabase(): Promise<boolean> {
  try {
    await flushAll();
    const generation = bumpGeneration();
    const list = await loadAll();
    for (const r of list) {
      const e = contentCache.get(r.blockId);
      if (!e) contentCache.set(r.blockId, { content: r.content, version: r.version, isDirty: false });
      else if (!e.isDirty && e.version < r.version) setCachedContent(r.blockId, r.content, r.version, false);
    }
    if (currentGeneration() !== generation) return false;
    const listed = new Set(list.map((r) => r.blockId));
    for (const id of [...contentCache.keys()]) if (!listed.has(id)) dropCached(id);
    const blocks = reuseRecords(get().blocks, list);
    const sortedBlocks = buildVisibleList(blocks);
    if (!sameVisibleList(sortedBlocks, get().sortedBlocks)) set({ blocks, sortedBlocks });
    return true;
  } catch (e) {
    console.error("Failed to sync from database:", e);
    return true;
  }
}

// After the first days: the whole list, tried again while changes made meanwhile come first.
async function loadTheRest(): Promise<void> {
  for (let attempt = 0; attempt < 20; attempt++) {
    if (await reloadFromDatabase()) return;
  }
}

function addMissingEntries(list: readonly BlockRecord[]): void {
  for (const r of list) {
    if (!contentCache.has(r.blockId)) contentCache.set(r.blockId, { content: r.content, version: r.version, isDirty: false });
  }
}

async function initDatabase(): Promise<boolean> {
  try {
    if (!databaseLoaded) {
      await invoke("plugin:sql|load", { db: "sqlite:local.db" });
      databaseLoaded = true;
    }
    const settings = await invoke<{ device_id?: unknown }>("get_app_settings");
    return typeof settings?.device_id === "string" && settings.device_id !== "";
  } catch (e) {
    console.error("Failed to initialize application:", e);
    return false;
  }
}

function focusEditor(blockId: string, cursor?: (editor: EditorView) => number): void {
  const editor = get().blockRefs.get(blockId);
  if (!editor) return;
  editor.focus();
  if (cursor) editor.dispatch({ selection: { anchor: Math.min(cursor(editor), editor.state.doc.length) } });
}

function revealIfLocked(record: BlockRecord): void {
  if (record.isLocked) useVaultStore.getState().reveal(record.blockId);
}

// After a new block exists: store the lists and focus it once its view is there.
function adoptCreated(list: BlockRecord[], newId: string): void {
  addMissingEntries(list);
  set({ blocks: list, sortedBlocks: buildVisibleList(list), activeBlockId: newId });
}

async function convertPlaceholder(text: string): Promise<void> {
  if (get().isConvertingPlaceholder || text.trim() === "") return;
  set({ isConvertingPlaceholder: true });
  try {
    const today = todayDate();
    bumpGeneration();
    const record = await invoke<BlockRecord>("create_block", { assignedDate: today, collectionId: viewCollectionArg() });
    revealIfLocked(record);
    bumpGeneration();
    setCachedContent(record.blockId, text, newUuid(), true);
    scheduleSave(record.blockId);
    const list = await loadAll();
    addMissingEntries(list);
    const placeholderEditor = get().blockRefs.get(PLACEHOLDER_ID);
    const current = placeholderEditor ? placeholderEditor.state.doc.toString() : text;
    if (current !== text) {
      setCachedContent(record.blockId, current, newUuid(), true);
      scheduleSave(record.blockId);
    }
    // The placeholder's editor state goes on in the new block's editor, undo history and all:
    // the first words typed can be taken back there. Its card goes with this change, before
    // the next key.
    if (placeholderEditor) {
      keepEditorState(record.blockId, {
        state: placeholderEditor.state,
        scrollTop: placeholderEditor.scrollDOM.scrollTop,
        scrollLeft: placeholderEditor.scrollDOM.scrollLeft,
        hadFocus: placeholderEditor.hasFocus,
      });
    }
    set({ blocks: list, sortedBlocks: buildVisibleList(list), activeBlockId: record.blockId, isConvertingPlaceholder: false });
    later(50, () => {
      const editor = get().blockRefs.get(record.blockId);
      if (editor) {
        const now = contentCache.get(record.blockId)?.content ?? current;
        if (editor.state.doc.toString() !== now) replaceEditorText(editor, now);
        // A code box typed in the placeholder may have taken the focus in the new block already.
        const active = document.activeElement;
        const inItsBox = active !== null && active !== editor.contentDOM && editor.contentDOM.contains(active);
        if (!inItsBox) {
          editor.dispatch({ selection: { anchor: editor.state.doc.length } });
          editor.focus();
        }
      }
      get().deleteBlockRef(PLACEHOLDER_ID);
    });
  } catch (e) {
    console.error("Failed to create block:", e);
    set({ isConvertingPlaceholder: false });
  }
}

function entryIndex(list: readonly BlockRecord[], blockId: string): number {
  return list.findIndex((b) => b.blockId === blockId);
}

function onlyOfItsDate(list: readonly BlockRecord[], block: BlockRecord): boolean {
  return list.filter((b) => b.assignedDate === block.assignedDate).length === 1;
}

export const useBlockStore: UseBoundStore<StoreApi<BlockState>> = create<BlockState>()(() => ({
  blocks: [],
  sortedBlocks: [makePlaceholder(todayDate(), new Date().toISOString())],
  externalRevisions: {},
  activeBlockId: null,
  isLoading: true,
  isLoadingRest: false,
  blockRefs: new Map(),
  isConvertingPlaceholder: false,
  pendingDeleteBlockId: null,
  pendingDeleteOptions: null,

  getBlockContent: (blockId) => (blockId === PLACEHOLDER_ID ? "" : (contentCache.get(blockId)?.content ?? "")),
  getExternalContent: (blockId) => {
    if (blockId === PLACEHOLDER_ID) return null;
    const e = contentCache.get(blockId);
    return e && !e.isDirty ? e.content : null;
  },
  getActiveBlockEditor: () => {
    const s = get();
    return s.activeBlockId ? s.blockRefs.get(s.activeBlockId) : undefined;
  },
  setActiveBlockId: (activeBlockId) => set({ activeBlockId }),
  // The map changes in place: registering an editor redraws nothing.
  setBlockRef: (blockId, editor) => void get().blockRefs.set(blockId, editor),
  deleteBlockRef: (blockId) => void get().blockRefs.delete(blockId),

  loadBlocks: async () => {
    set({ isLoading: true });
    await initDatabase();
    try {
      // A long timeline opens on its first days; the rest follows once they are drawn.
      const start = await loadStart();
      const list = start ? start.blocks : await loadAll();
      for (const r of list) setCachedContent(r.blockId, r.content, r.version, false);
      if (list.length > 0) {
        const today = todayDate();
        const todays = list.filter((r) => r.assignedDate === today).sort((a, b) => (a.sortKey < b.sortKey ? -1 : 1));
        const active = (todays[0] ?? list[0]).blockId;
        set({ blocks: list, sortedBlocks: buildVisibleList(list), activeBlockId: active, isLoading: false });
      } else {
        set({ blocks: [], sortedBlocks: buildVisibleList([]), activeBlockId: PLACEHOLDER_ID, isLoading: false });
      }
      if (start && !start.complete) {
        set({ isLoadingRest: true });
        void loadTheRest().finally(() => set({ isLoadingRest: false }));
      }
    } catch (e) {
      console.error("Failed to load blocks:", e);
      set({ isLoading: false });
    }
  },

  syncFromDatabase: async () => {
    await reloadFromDatabase();
  },

  saveBlockContent: (blockId, text) => {
    if (blockId === PLACEHOLDER_ID) {
      void convertPlaceholder(text.toString());
      return;
    }
    contentCache.set(blockId, editedEntry(text, newUuid()));
    scheduleSave(blockId);
  },

  createBlockAfterCurrent: async (blockId) => {
    try {
      bumpGeneration();
      let args: Record<string, unknown>;
      if (blockId === PLACEHOLDER_ID) {
        args = { assignedDate: todayDate(), collectionId: viewCollectionArg() };
      } else {
        const block = get().sortedBlocks.find((b) => b.blockId === blockId);
        if (!block) return;
        args = { assignedDate: block.assignedDate, insertAfterBlockId: blockId, collectionId: viewCollectionArg() };
      }
      const record = await invoke<BlockRecord>("create_block", args);
      revealIfLocked(record);
      bumpGeneration();
      setCachedContent(record.blockId, "", record.version, false);
      const list = await loadAll();
      adoptCreated(list, record.blockId);
      later(50, () => {
        focusEditor(record.blockId);
        if (blockId === PLACEHOLDER_ID) get().deleteBlockRef(PLACEHOLDER_ID);
      });
    } catch (e) {
      console.error("Failed to create block:", e);
    }
  },

  requestDeleteBlock: async (blockId, options = {}) => {
    if (blockId === PLACEHOLDER_ID) return;
    const list = get().sortedBlocks;
    const at = entryIndex(list, blockId);
    if (at < 0) return;
    const block = list[at];
    if (onlyOfItsDate(list, block) || isHidden(block)) return;
    if (options.mergeWithPrevious) {
      if (at === 0) return;
      const prev = list[at - 1];
      if (prev.blockId === PLACEHOLDER_ID || prev.isLocked || block.isLocked) return;
      if (!sameCollections(prev.collectionIds, block.collectionIds)) return;
    }
    if (getSkipDeleteConfirmation()) {
      await get().deleteBlock(blockId, !!options.mergeWithPrevious);
    } else {
      set({ pendingDeleteBlockId: blockId, pendingDeleteOptions: options });
    }
  },

  mergeBlockWithPrevious: (blockId) => get().requestDeleteBlock(blockId, { mergeWithPrevious: true }),

  deleteBlock: async (blockId, merge = false) => {
    try {
      const list = get().sortedBlocks;
      const at = entryIndex(list, blockId);
      if (at < 0 || onlyOfItsDate(list, list[at])) return;
      if (merge && (at === 0 || list[at - 1].blockId === PLACEHOLDER_ID)) return;
      const text = merge ? get().getBlockContent(blockId) : "";
      const prev = at > 0 ? list[at - 1] : null;
      bumpGeneration();
      // A failed move stops the merge before anything is deleted.
      if (merge && prev) await moveInlineBlocks(text, prev.blockId);
      await invoke("delete_block", { blockId });
      bumpGeneration();
      dropCached(blockId);
      get().deleteBlockRef(blockId);
      let joinAt = 0;
      if (merge && prev) {
        const before = get().getBlockContent(prev.blockId);
        joinAt = before.length;
        setCachedContent(prev.blockId, before + text, newUuid(), true);
        scheduleSave(prev.blockId);
        const editor = get().blockRefs.get(prev.blockId);
        if (editor) {
          replaceEditorText(editor, before + text);
          editor.dispatch({ selection: { anchor: joinAt } });
        }
      }
      const loaded = await loadAll();
      addMissingEntries(loaded);
      set({ blocks: loaded, sortedBlocks: buildVisibleList(loaded) });
      if (prev) {
        set({ activeBlockId: prev.blockId });
        later(50, () => focusEditor(prev.blockId, merge ? () => joinAt : undefined));
      } else if (loaded.length > 0) {
        set({ activeBlockId: loaded[0].blockId });
      }
    } catch (e) {
      console.error("Failed to delete block:", e);
    }
  },

  confirmPendingDelete: async () => {
    const { pendingDeleteBlockId: id, pendingDeleteOptions: options } = get();
    set({ pendingDeleteBlockId: null, pendingDeleteOptions: null });
    if (id) await get().deleteBlock(id, !!options?.mergeWithPrevious);
  },

  cancelPendingDelete: () => {
    const id = get().pendingDeleteBlockId;
    set({ pendingDeleteBlockId: null, pendingDeleteOptions: null });
    if (id) nextTick(() => focusEditor(id));
  },

  moveToPreviousBlock: (blockId, options = {}) => {
    const list = get().sortedBlocks;
    const at = entryIndex(list, blockId);
    if (at <= 0) return;
    const target = list
      .slice(0, at)
      .reverse()
      .find((b) => !isHidden(b));
    if (!target) return;
    get().setActiveBlockId(target.blockId);
    nextTick(() =>
      focusEditor(target.blockId, (editor) => {
        const line = editor.state.doc.line(editor.state.doc.lines);
        const col = options.columnOffset;
        return col === undefined ? line.to : line.from + Math.min(col, line.length);
      }),
    );
  },

  moveToNextBlock: (blockId, options = {}) => {
    const list = get().sortedBlocks;
    const at = entryIndex(list, blockId);
    if (at < 0) return;
    const target = list.slice(at + 1).find((b) => !isHidden(b));
    if (!target) return;
    get().setActiveBlockId(target.blockId);
    nextTick(() =>
      focusEditor(target.blockId, (editor) => {
        const line = editor.state.doc.line(1);
        const col = options.columnOffset;
        return col === undefined ? line.from : line.from + Math.min(col, line.length);
      }),
    );
  },
}));

// The five operations the block editor uses to move between blocks.
export const blockNavigation = {
  createBlockAfterCurrent: (id: string) => get().createBlockAfterCurrent(id),
  requestDeleteBlock: (id: string, options?: DeleteOptions) => get().requestDeleteBlock(id, options),
  mergeBlockWithPrevious: (id: string) => get().mergeBlockWithPrevious(id),
  moveToPreviousBlock: (id: string, options?: NavigationOptions) => get().moveToPreviousBlock(id, options),
  moveToNextBlock: (id: string, options?: NavigationOptions) => get().moveToNextBlock(id, options),
};
