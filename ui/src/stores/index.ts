// The interface's data layer: every view reads and changes blocks, collections, the vault and
// the notice through these.
export * from "./types";
export {
  useBlockStore,
  blockNavigation,
  flushAll,
  flushOne,
  getCacheEntry,
  SAVE_DELAY_MS,
  REFUSED_NOTICE,
} from "./blockStore";
export type { BlockState } from "./blockStore";
export { useCollectionStore, userCollections } from "./collectionStore";
export { useVaultStore } from "./vaultStore";
export { useToastStore, showToast } from "./toastStore";
export { vaultActions } from "./vaultActions";
export { collectionView } from "./collectionView";
export { blockTitle, blockMembership } from "./records";
export { isRevealed, isHidden, viewIncludes, viewCollectionArg, collectionDisplayName } from "./predicates";
export { collectionPalette, paletteEntry, chipStyle, solidColor } from "./palette";
export type { PaletteEntry } from "./palette";
export * from "./preferences";
export { startAnalytics, trackEvent } from "./analytics";
export { newUuid } from "../lib/uuid";
export { todayDate } from "../lib/dates";
