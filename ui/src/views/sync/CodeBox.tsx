// A code in a monospace box that a click selects as a whole.
export function CodeBox({ text, label, className = "" }: { text: string; label: string; className?: string }) {
  return (
    <code
      className={`code-box ${className}`}
      aria-label={label}
      tabIndex={0}
      onClick={(e) => {
        const range = document.createRange();
        range.selectNodeContents(e.currentTarget);
        const selection = window.getSelection();
        selection?.removeAllRanges();
        selection?.addRange(range);
      }}
    >
      {text}
    </code>
  );
}
