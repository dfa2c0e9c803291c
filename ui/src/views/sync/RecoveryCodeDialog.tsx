// Shows the recovery code once sync is turned on, or when the user asks for it.
import { useEffect } from "react";
import { useCopy } from "../settings/useCopy";
import { ModalFrame } from "../shared/ModalFrame";
import { CodeBox } from "./CodeBox";
import { groupCode, normaliseCode } from "./codes";

export function RecoveryCodeDialog({ phrase, onDone }: { phrase: string | null; onDone: () => void }) {
  const [copy, copyText, resetCopy] = useCopy("the recovery code");
  useEffect(() => {
    if (!phrase) resetCopy();
  }, [phrase, resetCopy]);
  const text = phrase ? groupCode(normaliseCode(phrase)) : "";
  const copyCode = () => copyText(text);
  return (
    <ModalFrame
      isOpen={!!phrase}
      onClose={onDone}
      title="Your Recovery Code"
      titleId="recovery-code-title"
      layer="stacked"
      widthClassName="modal-small"
      footer={
        <button type="button" className="button-primary button-wide" onClick={onDone}>
          Done
        </button>
      }
    >
      <div className="sync-dialog-body">
        <p className="modal-text">
          Keep this code safe. If you ever lose all your devices, enter it on a new device to get your notes back. You
          can view it again later in Settings → Sync.
        </p>
        <CodeBox text={text} label="Recovery code" className="code-one-line" />
        <button type="button" className="button-secondary settings-wide" onClick={() => void copyCode()}>
          {copy === "copied" ? "Copied ✓" : copy === "failed" ? "Copy failed — write the code down instead" : "Copy recovery code"}
        </button>
        <p className="sync-warning">
          This is the only way to restore your notes if you lose all your devices. We can't recover it for you. Store it
          somewhere safe, e.g. a password manager.
        </p>
      </div>
    </ModalFrame>
  );
}
