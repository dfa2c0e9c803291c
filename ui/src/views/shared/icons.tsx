// Small line icons shared by the cards, the collection picker and the find bar.
const stroke = {
  fill: "none",
  stroke: "currentColor",
  strokeWidth: 1.8,
  strokeLinecap: "round" as const,
  strokeLinejoin: "round" as const,
};

export function LockIcon({ open = false, className }: { open?: boolean; className?: string }) {
  return (
    <svg className={className} width="14" height="14" viewBox="0 0 16 16" aria-hidden="true" data-open={open}>
      <rect x="3" y="7" width="10" height="7" rx="1.5" {...stroke} />
      <path d={open ? "M5.5 7V5a2.5 2.5 0 0 1 4.9-.7" : "M5.5 7V5a2.5 2.5 0 0 1 5 0v2"} {...stroke} />
    </svg>
  );
}

export function CheckIcon({ className }: { className?: string }) {
  return (
    <svg className={className} width="12" height="10" viewBox="0 0 12 10" aria-hidden="true">
      <path d="M10.5 2L4.5 8L1.5 5" {...stroke} strokeWidth={2.2} />
    </svg>
  );
}

export function ChevronDownIcon({ className }: { className?: string }) {
  return (
    <svg className={className} width="12" height="12" viewBox="0 0 12 12" aria-hidden="true">
      <path d="M3 4.5L6 7.5L9 4.5" {...stroke} />
    </svg>
  );
}

export function InboxIcon({ className }: { className?: string }) {
  return (
    <svg className={className} width="14" height="14" viewBox="0 0 16 16" aria-hidden="true">
      <path d="M2 9l2-6h8l2 6v4H2z" {...stroke} />
      <path d="M2 9h3.5l1 1.5h3l1-1.5H14" {...stroke} />
    </svg>
  );
}

export function CrossIcon({ className }: { className?: string }) {
  return (
    <svg className={className} width="12" height="12" viewBox="0 0 12 12" aria-hidden="true">
      <path d="M3 3l6 6M9 3l-6 6" {...stroke} />
    </svg>
  );
}
