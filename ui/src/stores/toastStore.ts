// The one-line notice at the bottom of the window. A new notice replaces the current one.
import { create } from "zustand";

interface ToastState {
  message: string | null;
  isVisible: boolean;
  showToast: (message: string, durationMs?: number) => void;
}

let hideTimer: ReturnType<typeof setTimeout> | undefined;
let clearTimer: ReturnType<typeof setTimeout> | undefined;

export const useToastStore = create<ToastState>()((set) => ({
  message: null,
  isVisible: false,
  showToast: (message, durationMs = 2000) => {
    clearTimeout(hideTimer);
    clearTimeout(clearTimer);
    set({ message, isVisible: true });
    hideTimer = setTimeout(() => {
      set({ isVisible: false });
      clearTimer = setTimeout(() => set({ message: null }), 200);
    }, durationMs);
  },
}));

export const showToast = (message: string, durationMs?: number) =>
  useToastStore.getState().showToast(message, durationMs);
