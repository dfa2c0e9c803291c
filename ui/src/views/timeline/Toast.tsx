import { useToastStore } from "../../stores/toastStore";

// The notice is drawn as text: a message never becomes markup.
export function Toast() {
  const message = useToastStore((s) => s.message);
  const isVisible = useToastStore((s) => s.isVisible);
  if (message === null) return null;
  return (
    <div className={`toast${isVisible ? " toast-visible" : ""}`} role="status" aria-live="polite">
      {message}
    </div>
  );
}
