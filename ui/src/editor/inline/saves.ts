// Commands of the inline code blocks, and their pending saves: at most one timer per id, and
// the whole text it will save.
import { invoke } from "../../bridge";

export const INLINE_SAVE_DELAY_MS = 1000;

const pending = new Map<string, { timer: ReturnType<typeof setTimeout>; text: string }>();

export function saveInlineContent(id: string, content: string): Promise<void> {
  return invoke("update_inline_block_content", { blockId: id, content, beforeContent: null }).then(
    () => undefined,
    (e) => console.error(`Failed to save inline block ${id}:`, e),
  );
}

function save(id: string, content: string): void {
  void saveInlineContent(id, content);
}

export function scheduleInlineSave(id: string, text: string): void {
  cancelInlineSave(id);
  pending.set(id, {
    text,
    timer: setTimeout(() => {
      pending.delete(id);
      save(id, text);
    }, INLINE_SAVE_DELAY_MS),
  });
}

export function cancelInlineSave(id: string): void {
  const p = pending.get(id);
  if (p) clearTimeout(p.timer);
  pending.delete(id);
}

export function flushInlineSave(id: string): void {
  const p = pending.get(id);
  if (!p) return;
  cancelInlineSave(id);
  save(id, p.text);
}

export function hasPendingInlineSave(id: string): boolean {
  return pending.has(id);
}

export function createInlineBlock(id: string, parentBlockId: string): Promise<void> {
  return invoke("create_inline_block_with_parent", { blockId: id, parentBlockId, language: "javascript" }).then(
    () => undefined,
    (e) => console.error(`Failed to create inline block ${id}:`, e),
  );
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

export async function loadInlineBlock(id: string): Promise<InlineRecord | null> {
  try {
    const r = await invoke<Partial<InlineRecord> | null>("get_inline_block_by_id", { blockId: id });
    if (!r || typeof r !== "object") return null;
    return {
      content: typeof r.content === "string" ? r.content : "",
      language: typeof r.language === "string" ? r.language : "",
      parentBlockId: typeof r.parentBlockId === "string" ? r.parentBlockId : "",
    };
  } catch (e) {
    console.warn(`Failed to load inline block ${id} from database:`, e);
    return null;
  }
}

export function updateInlineLanguage(id: string, language: string): void {
  invoke("update_inline_block_language", { blockId: id, language }).catch((e) =>
    console.error(`Failed to update inline block language ${id}:`, e),
  );
}
