// Switching the view and reloading the collections.
import { resortVisible, useBlockStore } from "./blockStore";
import { useCollectionStore } from "./collectionStore";
import { isHidden } from "./predicates";

export const collectionView = {
  show: (viewId: string): void => {
    useCollectionStore.getState().setView(viewId);
    resortVisible();
    window.scrollTo({ top: 0 });
    const first = useBlockStore.getState().sortedBlocks.find((b) => !isHidden(b));
    useBlockStore.getState().setActiveBlockId(first?.blockId ?? null);
  },
  reload: async (): Promise<void> => {
    try {
      await useCollectionStore.getState().load();
    } catch (e) {
      console.error("Failed to load collections:", e);
    }
    resortVisible();
  },
};
