// Commands of the inline code blocks, and their pending saves: at most one timer per id, and
// the whole text it will save.
import { invoke } from "../../bridge";

const INLINE_SAVE_DELAY_MS = 1000;

const saves = {
  // Saves waiting for their timer.
  pending: new Map<string, { timer: ReturnType<typeof setTimeout>; text: string }>(),
  // Saves sent and not yet answered: a move or a load waits for them, since commands may
  // finish in any order.
  inFlight: new Map<string, Promise<void>>(),
  // Ids whose record does not exist yet (typed in the today placeholder): their text waits
  // here until the record is made.
  held: new Map<string, string | null>(),
};

function saveInlineContent(id: string, content: string): Promise<void> {
  const sent = invoke("update_inline_block_content", { blockId: id, content, beforeContent: null }).then(
    () => undefined,
    (e) => console.error(`Failed to save inline block ${id}:`, e),
  );
  const tracked = sent.finally(() => {
    if (saves.inFlight.get(id) === tracked) saves.inFlight.delete(id);
  });
  saves.inFlight.set(id, tracked);
  return tracked;
}

function save(id: string, content: string): void {
  if (saves.held.has(id)) saves.held.set(id, content);
  else void saveInlineContent(id, content);
}

// Resolves once every save sent for the id has been answered.
async function inlineSavesSettled(id: string): Promise<void> {
  for (let i = 0; i < 100 && saves.inFlight.has(id); i++) await saves.inFlight.get(id);
}

export function scheduleInlineSave(id: string, text: string): void {
  cancelInlineSave(id);
  saves.pending.set(id, {
    text,
    timer: setTimeout(() => {
      saves.pending.delete(id);
      save(id, text);
    }, INLINE_SAVE_DELAY_MS),
  });
}

function cancelInlineSave(id: string): void {
  const p = saves.pending.get(id);
  if (p) clearTimeout(p.timer);
  saves.pending.delete(id);
}

export function flushInlineSave(id: string): void {
  const p = saves.pending.get(id);
  if (!p) return;
  cancelInlineSave(id);
  save(id, p.text);
}

// The text of a save still waiting for its timer, which the caller takes over.
function takePendingText(id: string): string | undefined {
  const p = saves.pending.get(id);
  if (!p) return undefined;
  cancelInlineSave(id);
  return p.text;
}

// Saves of this id wait until `createHeldInlineBlock` has made its record.
export function holdInlineSaves(id: string): void {
  if (!saves.held.has(id)) saves.held.set(id, null);
}

export function createInlineBlock(id: string, parentBlockId: string, language = "javascript"): Promise<void> {
  return invoke("create_inline_block_with_parent", { blockId: id, parentBlockId, language }).then(
    () => undefined,
    (e) => console.error(`Failed to create inline block ${id}:`, e),
  );
}

// Makes the record of a held id, then saves the text typed while it was held.
export async function createHeldInlineBlock(id: string, parentBlockId: string, language?: string): Promise<void> {
  await createInlineBlock(id, parentBlockId, language);
  const text = saves.held.get(id);
  saves.held.delete(id);
  if (text) await saveInlineContent(id, text);
}

export function deleteInlineBlock(id: string): Promise<void> {
  cancelInlineSave(id);
  return invoke("delete_inline_block", { blockId: id }).then(
    () => undefined,
    (e) => console.error(`Failed to delete inline block ${id}:`, e),
  );
}

export interface InlineRecord {
  content: string;
  language: string;
  parentBlockId: string;
}

function readRecord(r: Partial<InlineRecord> | null): InlineRecord | null {
  if (!r || typeof r !== "object") return null;
  return {
    content: typeof r.content === "string" ? r.content : "",
    language: typeof r.language === "string" ? r.language : "",
    parentBlockId: typeof r.parentBlockId === "string" ? r.parentBlockId : "",
  };
}

export async function loadInlineBlock(id: string): Promise<InlineRecord | null> {
  try {
    await inlineSavesSettled(id);
    return readRecord(await invoke<Partial<InlineRecord> | null>("get_inline_block_by_id", { blockId: id }));
  } catch (e) {
    console.warn(`Failed to load inline block ${id} from database:`, e);
    return null;
  }
}

// Gives an inline block another parent with its content (a pending edit included) and its
// language. The record is made again under the same id, as no command changes a parent.
// Rejects with the first failing command's error.
export async function moveInlineBlock(id: string, parentBlockId: string): Promise<void> {
  const unsaved = takePendingText(id);
  await inlineSavesSettled(id);
  const record = readRecord(await invoke<Partial<InlineRecord> | null>("get_inline_block_by_id", { blockId: id }));
  const content = unsaved ?? record?.content ?? "";
  if (record?.parentBlockId !== parentBlockId) {
    if (record) await invoke("delete_inline_block", { blockId: id });
    await invoke("create_inline_block_with_parent", { blockId: id, parentBlockId, language: record?.language || "javascript" });
  } else if (unsaved === undefined) {
    return;
  }
  if (content) await invoke("update_inline_block_content", { blockId: id, content, beforeContent: null });
}

export function updateInlineLanguage(id: string, language: string): void {
  invoke("update_inline_block_language", { blockId: id, language }).catch((e) =>
    console.error(`Failed to update inline block language ${id}:`, e),
  );
}
