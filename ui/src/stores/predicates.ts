// Questions about one record that several views ask.
import { t } from "../i18n";
import { useCollectionStore } from "./collectionStore";
import type { BlockRecord, Collection } from "../lib/records";
import { DEFAULT_VIEW, VAULT_VIEW } from "../lib/records";
import { useVaultStore } from "./vaultStore";

export function isRevealed(block: BlockRecord): boolean {
  const v = useVaultStore.getState();
  return v.unlocked && (v.revealAll || v.revealed.includes(block.blockId));
}

// A hidden block shows the locked placeholder, is skipped by navigation and by find, and
// cannot be deleted.
export function isHidden(block: BlockRecord): boolean {
  return block.isLocked && (!isRevealed(block) || block.isSealed);
}

export function viewIncludes(block: BlockRecord, view: string): boolean {
  if (view === VAULT_VIEW) return block.isLocked;
  if (view === DEFAULT_VIEW) return true;
  return (block.collectionIds ?? []).includes(view);
}

// The current view as create_block's collectionId.
export function viewCollectionArg(): string | null {
  const view = useCollectionStore.getState().view;
  return view === DEFAULT_VIEW ? null : view;
}

export function collectionDisplayName(viewId: string, collections: readonly Collection[]): string {
  if (viewId === VAULT_VIEW) return t("vault.title");
  if (viewId === DEFAULT_VIEW) return t("collections.defaultName");
  return collections.find((c) => c.collectionId === viewId)?.name ?? "";
}
