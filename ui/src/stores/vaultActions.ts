// Opening and closing the vault, and moving single blocks in and out of it.
import { invoke } from "../bridge";
import { t } from "../i18n";
import { errorText } from "../lib/errorText";
import {
  bumpGeneration,
  contentCache,
  flushAll,
  flushOne,
  replaceRecord,
  resortVisible,
  setCachedContent,
  useBlockStore,
  buildVisibleList,
} from "./blockStore";
import { showToast } from "./toastStore";
import { forgetEditorState } from "./editorStates";
import type { BlockRecord } from "../lib/records";
import { useVaultStore } from "./vaultStore";

const vault = () => useVaultStore.getState();

// The authenticator's answers for a prompt the user dismissed or answered wrongly.
const QUIET_UNLOCK_FAILURES = new Set(["Authentication was cancelled.", "authentication failed"]);


async function unlock(blockId?: string): Promise<boolean> {
  if (vault().unlocked) {
    vault().reveal(blockId);
    return true;
  }
  if (vault().unlocking) return false;
  useVaultStore.setState({ unlocking: true });
  try {
    await invoke("vault_unlock", { reason: t("vault.unlockReason") });
    const list = await invoke<BlockRecord[]>("load_timeline_blocks");
    bumpGeneration();
    for (const r of list) {
      if (!r.isLocked) continue;
      const e = contentCache.get(r.blockId);
      if (!e || !e.isDirty) setCachedContent(r.blockId, r.content, r.version, false);
    }
    vault().setUnlocked(true);
    vault().reveal(blockId);
    useBlockStore.setState({ blocks: list, sortedBlocks: buildVisibleList(list) });
    // Edits that the lock kept from being saved go out now.
    void flushAll();
    return true;
  } catch (e) {
    console.warn("Vault unlock failed:", e);
    // A refused or cancelled prompt was the user's answer; any other failure (no agent to
    // ask, no keyring) is told in the back end's words.
    const reason = errorText(e);
    if (!QUIET_UNLOCK_FAILURES.has(reason)) showToast(reason, 5000);
    return false;
  } finally {
    useVaultStore.setState({ unlocking: false });
  }
}

async function lock(): Promise<void> {
  if (!vault().unlocked) return;
  try {
    await flushAll();
  } catch {
    // Whatever the flush did, the vault closes.
  }
  try {
    await invoke("vault_lock");
  } catch (e) {
    console.error("Failed to lock vault:", e);
  }
  vault().setUnlocked(false);
  resortVisible();
  // Blank the clean text of locked blocks; an edit the flush could not save stays dirty, so
  // it is not lost and is saved after the next unlock.
  for (const b of useBlockStore.getState().blocks) {
    if (b.isLocked) forgetEditorState(b.blockId);
    const e = contentCache.get(b.blockId);
    if (b.isLocked && e && !e.isDirty) setCachedContent(b.blockId, "", e.version, false);
  }
}

async function touch(): Promise<void> {
  if (!vault().unlocked) return;
  let open = false;
  try {
    open = (await invoke<boolean>("vault_touch")) === true;
  } catch {
    open = false;
  }
  if (!open) await lock();
}

async function lockBlock(blockId: string): Promise<void> {
  try {
    await flushOne(blockId);
    const answer = await invoke<BlockRecord>("lock_block", { blockId });
    if (vault().unlocked) vault().reveal(blockId);
    else vault().setTitlePrompt(blockId);
    setCachedContent(blockId, answer.content, answer.version, false);
    replaceRecord(answer);
  } catch (e) {
    console.error(`Failed to lock block ${blockId}:`, e);
    const reason = errorText(e);
    showToast(reason ? `${t("vault.lockFailed")}: ${reason}` : t("vault.lockFailed"), 5000);
  }
}

async function unlockBlock(blockId: string): Promise<void> {
  if (!(await unlock(blockId))) return;
  try {
    await flushOne(blockId);
    const answer = await invoke<BlockRecord>("unlock_block", { blockId });
    setCachedContent(blockId, answer.content, answer.version, false);
    replaceRecord(answer);
  } catch (e) {
    console.error(`Failed to unlock block ${blockId}:`, e);
    showToast(t("vault.unlockFailed"), 3000);
  }
}

export const vaultActions = { unlock, lock, touch, lockBlock, unlockBlock };
