// Writing a text to the clipboard, with the outcome for the button that asked.
import { useCallback, useState } from "react";

export type CopyState = "idle" | "copied" | "failed";

export function useCopy(what: string): [CopyState, (text: string) => Promise<CopyState>, () => void] {
  const [state, setState] = useState<CopyState>("idle");
  const copy = useCallback(
    async (text: string) => {
      let next: CopyState = "copied";
      try {
        await navigator.clipboard.writeText(text);
      } catch (e) {
        console.error(`Failed to copy ${what}:`, e);
        next = "failed";
      }
      setState(next);
      return next;
    },
    [what],
  );
  const reset = useCallback(() => setState("idle"), []);
  return [state, copy, reset];
}
