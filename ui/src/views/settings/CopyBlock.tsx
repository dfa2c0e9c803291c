// A text to paste elsewhere, with a button that copies it to the clipboard.
import { useEffect, useRef } from "react";
import { useCopy } from "./useCopy";

const RESET_MS = 2000;

export function CopyBlock({ text, label }: { text: string; label: string }) {
  const [state, copyText, reset] = useCopy("the setup text");
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);

  const copy = async () => {
    await copyText(text);
    clearTimeout(timer.current);
    timer.current = setTimeout(reset, RESET_MS);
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
