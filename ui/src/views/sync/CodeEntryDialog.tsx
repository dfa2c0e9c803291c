// Joins this device to an account with a pairing code from another device or with the
// recovery code. The input is reformatted into groups of four as the user types or pastes.
import { type ClipboardEvent, useEffect, useLayoutEffect, useRef, useState } from "react";
import { ModalFrame } from "../shared/ModalFrame";
import { errorText } from "../../lib/errorText";
import { codeProblem, groupCode, isValidCode, normaliseCode, reformat } from "./codes";
import { syncCommands } from "./syncCommands";

export interface CodeEntryDialogProps {
  isOpen: boolean;
  mode?: "pair" | "recover";
  deviceName: string;
  onClose: () => void;
  onSuccess: () => void;
}

const FOCUS_DELAY_MS = 10;

export function CodeEntryDialog({ isOpen, mode = "pair", deviceName, onClose, onSuccess }: CodeEntryDialogProps) {
  const [value, setValue] = useState("");
  const [joining, setJoining] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const input = useRef<HTMLInputElement>(null);
  const caret = useRef<number | null>(null);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  useEffect(() => {
    if (isOpen) {
      const timer = setTimeout(() => input.current?.focus(), FOCUS_DELAY_MS);
      return () => clearTimeout(timer);
    }
    setValue("");
    setError(null);
  }, [isOpen]);

  // The caret goes back where it belongs once the reformatted text is shown.
  useLayoutEffect(() => {
    const el = input.current;
    if (caret.current === null || !el || document.activeElement !== el) return;
    el.setSelectionRange(caret.current, caret.current);
    caret.current = null;
  }, [value]);

  const change = (text: string, at: number) => {
    const next = reformat(text, at);
    caret.current = next.caret;
    setValue(next.value);
    setError(null);
  };

  const onPaste = (e: ClipboardEvent<HTMLInputElement>) => {
    const pasted = e.clipboardData.getData("text");
    if (!pasted) return;
    e.preventDefault();
    const el = e.currentTarget;
    const start = el.selectionStart ?? el.value.length;
    const end = el.selectionEnd ?? start;
    const text = el.value.slice(0, start) + pasted + el.value.slice(end);
    change(text, start + pasted.length);
  };

  const normalised = normaliseCode(value);
  const problem = codeProblem(normalised);
  const canSubmit = isValidCode(normalised) && !joining;

  const submit = async () => {
    if (!canSubmit) return;
    setJoining(true);
    setError(null);
    try {
      await syncCommands.setupPair(groupCode(normalised), deviceName);
      if (!mounted.current) return;
      setValue("");
      onSuccess();
    } catch (e) {
      if (mounted.current) setError(errorText(e));
    } finally {
      if (mounted.current) setJoining(false);
    }
  };

  const message = error ?? problem;
  return (
    <ModalFrame
      isOpen={isOpen}
      onClose={onClose}
      title={mode === "recover" ? "Enter Recovery Code" : "Enter Code"}
      titleId="join-device-title"
      layer="stacked"
      locked={joining}
      widthClassName="modal-small"
      onSubmit={() => void submit()}
      footer={
        <>
          <button type="button" className="button-secondary button-wide" disabled={joining} onClick={onClose}>
            Cancel
          </button>
          <button type="submit" className="button-primary button-wide" disabled={!canSubmit}>
            {joining ? (
              <>
                <span className="spinner spinner-small" /> Joining…
              </>
            ) : (
              "Join"
            )}
          </button>
        </>
      }
    >
      <div className="sync-dialog-body">
        <input
          ref={input}
          className="text-input code-input"
          type="text"
          value={value}
          maxLength={34}
          autoComplete="off"
          autoCorrect="off"
          spellCheck={false}
          autoCapitalize="characters"
          enterKeyHint="go"
          aria-label={mode === "recover" ? "Recovery code" : "Code"}
          aria-invalid={!!problem}
          aria-describedby="join-code-help"
          placeholder="XXXX-XXXX-XXXX-XXXX-XXXX-XXXX-XXXX"
          disabled={joining}
          onChange={(e) => change(e.target.value, e.target.selectionStart ?? e.target.value.length)}
          onPaste={onPaste}
        />
        <p id="join-code-help" className="settings-note">
          Enter the code shown on your other device, or your recovery code. Notes on this device will be merged into
          the account.
        </p>
        {message && (
          <p className="settings-error" role="alert">
            {message}
          </p>
        )}
      </div>
    </ModalFrame>
  );
}
