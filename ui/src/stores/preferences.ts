// Interface preferences kept in the web view's local storage.
import type { SortOrder } from "../lib/order";

const KEYS = {
  dateSortOrder: "qor-configuration-date-sort-order",
  skipDeleteConfirmation: "qor-configuration-skip-delete-confirmation",
  disableBackspaceDelete: "qor-configuration-disable-backspace-delete",
  developerMode: "qor-configuration-developer-mode",
} as const;

export function readStorage(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStorage(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch (e) {
    console.error(`Failed to store ${key}:`, e);
  }
}

const readFlag = (key: string) => readStorage(key) === "true";
const writeFlag = (key: string, on: boolean) => writeStorage(key, on ? "true" : "false");

export const getSkipDeleteConfirmation = () => readFlag(KEYS.skipDeleteConfirmation);
export const setSkipDeleteConfirmation = (on: boolean) => writeFlag(KEYS.skipDeleteConfirmation, on);
export const getDisableBackspaceDelete = () => readFlag(KEYS.disableBackspaceDelete);
export const setDisableBackspaceDelete = (on: boolean) => writeFlag(KEYS.disableBackspaceDelete, on);
export const getDeveloperMode = () => readFlag(KEYS.developerMode);
export const setDeveloperMode = (on: boolean) => writeFlag(KEYS.developerMode, on);

// Read once per page life: a change takes effect after the page is loaded again.
let sortOrder: SortOrder | null = null;
export function dateSortOrder(): SortOrder {
  sortOrder ??= readStorage(KEYS.dateSortOrder) === "asc" ? "asc" : "desc";
  return sortOrder;
}
