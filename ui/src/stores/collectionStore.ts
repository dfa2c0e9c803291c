// Collections and the current view ("default": every block, "vault": the locked blocks, or a
// collection id). The change operations reject to their caller, which shows the notice.
import { create } from "zustand";
import { invoke } from "../bridge";
import { pickCollectionColor } from "../lib/order";
import type { Collection } from "../lib/records";
import { DEFAULT_VIEW, VAULT_VIEW } from "../lib/records";

const defaultEntry: Collection = { collectionId: DEFAULT_VIEW, name: "", color: "", createdAt: "" };

interface CollectionState {
  collections: Collection[];
  view: string;
  setView: (id: string) => void;
  load: () => Promise<void>;
  create: (name: string) => Promise<Collection>;
  rename: (collectionId: string, name: string) => Promise<void>;
  setColor: (collectionId: string, color: string) => Promise<void>;
  remove: (collectionId: string) => Promise<void>;
}

function isCollection(v: unknown): v is Collection {
  const c = v as Collection;
  return !!c && typeof c.collectionId === "string" && typeof c.name === "string" && typeof c.color === "string";
}

export const useCollectionStore = create<CollectionState>()((set, get) => ({
  collections: [defaultEntry],
  view: DEFAULT_VIEW,
  setView: (view) => set({ view }),
  load: async () => {
    const answer = await invoke<unknown>("list_collections");
    const list = Array.isArray(answer) ? answer.filter(isCollection) : [];
    const view = get().view;
    const known = view === VAULT_VIEW || list.some((c) => c.collectionId === view);
    set({ collections: list, view: known ? view : DEFAULT_VIEW });
  },
  create: async (name) => {
    const used = get()
      .collections.map((c) => c.color)
      .filter((c) => c !== "");
    const created = await invoke<Collection>("create_collection", { name, color: pickCollectionColor(used) });
    set({ collections: [...get().collections, created] });
    return created;
  },
  rename: async (collectionId, name) => {
    await invoke("rename_collection", { collectionId, name });
    const trimmed = name.trim();
    set({ collections: get().collections.map((c) => (c.collectionId === collectionId ? { ...c, name: trimmed } : c)) });
  },
  setColor: async (collectionId, color) => {
    await invoke("set_collection_color", { collectionId, color });
    set({ collections: get().collections.map((c) => (c.collectionId === collectionId ? { ...c, color } : c)) });
  },
  remove: async (collectionId) => {
    await invoke("delete_collection", { collectionId });
    const s = get();
    set({
      collections: s.collections.filter((c) => c.collectionId !== collectionId),
      view: s.view === collectionId ? DEFAULT_VIEW : s.view,
    });
  },
}));

export function userCollections(collections: readonly Collection[]): Collection[] {
  return collections.filter((c) => c.collectionId !== DEFAULT_VIEW);
}
