// Records as the back end answers them, and the names every layer shares for them.

// The timeline reads its lists in a short form without contentType, createdAt and updatedAt
// (it never reads them); a record answered alone carries them.
export interface BlockRecord {
  blockId: string;
  content: string;
  contentType?: string;
  assignedDate: string;
  sortKey: string;
  createdAt?: string;
  updatedAt?: string;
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

export const PLACEHOLDER_ID = "__placeholder__";
export const DEFAULT_VIEW = "default";
export const VAULT_VIEW = "vault";
export const COLLECTION_NAME_MAX = 60;
