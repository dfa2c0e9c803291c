// Whether the page shows the dark theme (the root's "dark" class), following changes.
import { useSyncExternalStore } from "react";
import { isDarkScheme, onSchemeChange } from "../../lib/colorScheme";

export function useDarkScheme(): boolean {
  return useSyncExternalStore(onSchemeChange, isDarkScheme, () => false);
}
