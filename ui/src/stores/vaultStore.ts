// The interface's view of the vault: whether it is open and which locked blocks are shown.
import { create } from "zustand";

interface VaultState {
  unlocked: boolean;
  unlocking: boolean;
  revealAll: boolean;
  revealed: string[];
  titlePromptBlockId: string | null;
  setUnlocked: (unlocked: boolean) => void;
  // Shows a locked block (or every one without an id); only while unlocked.
  reveal: (blockId?: string) => void;
  setTitlePrompt: (blockId: string | null) => void;
}

export const useVaultStore = create<VaultState>()((set, get) => ({
  unlocked: false,
  unlocking: false,
  revealAll: false,
  revealed: [],
  titlePromptBlockId: null,
  setUnlocked: (unlocked) => set(unlocked ? { unlocked } : { unlocked, revealAll: false, revealed: [] }),
  reveal: (blockId) => {
    const s = get();
    if (!s.unlocked) return;
    if (blockId === undefined) set({ revealAll: true });
    else if (!s.revealed.includes(blockId)) set({ revealed: [...s.revealed, blockId] });
  },
  setTitlePrompt: (blockId) => set({ titlePromptBlockId: blockId }),
}));
