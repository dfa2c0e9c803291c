// The small "Enter" button at the end of a one-line form.
export function SubmitButton({ label, disabled }: { label: string; disabled?: boolean }) {
  return (
    <button type="submit" className="inline-submit" disabled={disabled}>
      {label} ↵
    </button>
  );
}
