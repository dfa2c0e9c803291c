// Records as the back end answers them, and the shapes the stores keep.
import type { EditorView } from "@codemirror/view";

export interface BlockRecord {
  blockId: string;
  content: string;
  contentType: string;
  assignedDate: string;
  sortKey: string;
  createdAt: string;
  updatedAt: string;
  version: string;
  isLocked: boolean;
  isSealed: boolean;
  title: string | null;
  collectionIds: string[];
}

export interface Collection {
  collectionId: string;
  name: string;
  color: string;
  createdAt: string;
}

// One block's text as the interface knows it. Entries are replaced, never changed in place,
// so a save can tell whether its own entry is still the current one.
export interface CacheEntry {
  readonly content: string;
  readonly version: string;
  readonly isDirty: boolean;
}

// A block's editor; the block editor sets the two fields the inline code widgets read.
export type BlockEditor = EditorView & { _currentBlockId?: string; _currentAssignedDate?: string };

export const PLACEHOLDER_ID = "__placeholder__";
export const DEFAULT_VIEW = "default";
export const VAULT_VIEW = "vault";
export const COLLECTION_NAME_MAX = 60;

export interface NavigationOptions {
  columnOffset?: number;
}

export interface DeleteOptions {
  mergeWithPrevious?: boolean;
}
