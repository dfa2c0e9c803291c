// The confirmation before a block is deleted (also before Backspace merges a block into the
// one above). "Delete" takes the focus, so Enter or Space confirms.
import { useEffect, useRef, useState } from "react";
import { setSkipDeleteConfirmation } from "../../stores/preferences";
import { ModalFrame } from "../shared/ModalFrame";

interface DeleteBlockDialogProps {
  isOpen: boolean;
  onClose: () => void;
  onConfirm: () => void;
}

function DeleteBlockDialog({ isOpen, onClose, onConfirm }: DeleteBlockDialogProps) {
  const [dontAsk, setDontAsk] = useState(false);
  const confirmButton = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (!isOpen) return;
    setDontAsk(false);
    const timer = setTimeout(() => confirmButton.current?.focus(), 10);
    return () => clearTimeout(timer);
  }, [isOpen]);

  const confirm = () => {
    if (dontAsk) setSkipDeleteConfirmation(true);
    onConfirm();
  };

  return (
    <ModalFrame
      isOpen={isOpen}
      onClose={onClose}
      title="Delete Block"
      titleId="delete-block-title"
      widthClassName="modal-small"
      footer={
        <>
          <button type="button" className="button-secondary button-wide" onClick={onClose}>
            Cancel
          </button>
          <button type="button" ref={confirmButton} className="button-primary button-wide" onClick={confirm}>
            Delete
          </button>
        </>
      }
    >
      <p className="modal-text">Are you sure you want to delete this block? This action cannot be undone.</p>
      <label className="modal-check">
        <input type="checkbox" checked={dontAsk} onChange={(e) => setDontAsk(e.target.checked)} />
        Don't ask again
      </label>
    </ModalFrame>
  );
}

// As the timeline places it: drawn while a deletion waits for confirmation.
export function DeleteDialog({ onCancel, onConfirm }: { onCancel: () => void; onConfirm: () => void }) {
  return <DeleteBlockDialog isOpen onClose={onCancel} onConfirm={onConfirm} />;
}
