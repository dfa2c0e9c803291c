// Titles and collection memberships of single blocks.
import { invoke } from "../bridge";
import { t } from "../i18n";
import { newUuid } from "../lib/uuid";
import { contentCache, flushOne, patchRecord } from "./blockStore";
import { showToast } from "./toastStore";
import type { BlockRecord } from "../lib/records";
import { PLACEHOLDER_ID } from "../lib/records";

export const blockTitle = {
  set: async (blockId: string, title: string): Promise<void> => {
    if (blockId === PLACEHOLDER_ID) return;
    try {
      await flushOne(blockId);
      const answer = await invoke<BlockRecord>("set_block_title", { blockId, title });
      const e = contentCache.get(blockId);
      if (e) contentCache.set(blockId, { ...e, version: e.isDirty ? newUuid() : answer.version });
      patchRecord(answer, ["title", "version"]);
    } catch (e) {
      console.error(`Failed to set the title of ${blockId}:`, e);
      showToast(t("block.titleFailed"), 3000);
    }
  },
};

async function setMembership(blockId: string, collectionId: string, member: boolean): Promise<void> {
  if (blockId === PLACEHOLDER_ID) return;
  const answer = await invoke<BlockRecord>("set_block_collection", { blockId, collectionId, member });
  patchRecord(answer, ["collectionIds"]);
}

export const blockMembership = {
  // Rejects with the command's error; the caller tells the user.
  setOrFail: setMembership,
  set: async (blockId: string, collectionId: string, member: boolean): Promise<void> => {
    try {
      await setMembership(blockId, collectionId, member);
    } catch (e) {
      console.error(`Failed to change collections of ${blockId}:`, e);
      showToast(t("collections.changeFailed"), 3000);
    }
  },
};
