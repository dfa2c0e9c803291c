// A text to paste elsewhere, with a button that copies it to the clipboard.
import { useEffect, useRef, useState } from "react";

const RESET_MS = 2000;

export function CopyBlock({ text, label }: { text: string; label: string }) {
  const [state, setState] = useState<"idle" | "copied" | "failed">("idle");
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);

  const copy = async () => {
    let ok = true;
    try {
      await navigator.clipboard.writeText(text);
    } catch (e) {
      console.error("Failed to copy:", e);
      ok = false;
    }
    setState(ok ? "copied" : "failed");
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setState("idle"), RESET_MS);
  };

  return (
    <div className="copy-block">
      <pre className="copy-text">{text}</pre>
      <button type="button" className="copy-button" aria-label={label} onClick={() => void copy()}>
        {state === "copied" ? "Copied" : state === "failed" ? "Failed" : "Copy"}
      </button>
    </div>
  );
}
