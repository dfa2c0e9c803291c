// The frame of every dialog: backdrop, panel, heading with close button, optional footer. A
// base dialog sits at levels 40/50, a stacked one over it at 60/70; Escape closes only the
// topmost, because the stacked layer listens on the window in the capture phase.
import { type FormEvent, type ReactNode, useEffect, useRef } from "react";
import { CrossIcon } from "./icons";

export interface ModalFrameProps {
  isOpen: boolean;
  onClose: () => void;
  title: string;
  titleId?: string;
  layer?: "base" | "stacked";
  locked?: boolean;
  closeLabel?: string;
  titleClassName?: string;
  widthClassName?: string;
  onSubmit?: (e: FormEvent<HTMLFormElement>) => void;
  footer?: ReactNode;
  children?: ReactNode;
}

const LOCK_CLASS = { base: "settings-modal-open", stacked: "sync-modal-open" } as const;

// Hides the page's overflow while open and gives back exactly what was there before.
function useScrollLock(active: boolean, marker: string): void {
  useEffect(() => {
    if (!active) return;
    const root = document.documentElement;
    const body = document.body;
    const before = { root: root.style.overflow, body: body.style.overflow };
    root.classList.add(marker);
    body.classList.add(marker);
    root.style.overflow = "hidden";
    body.style.overflow = "hidden";
    return () => {
      root.classList.remove(marker);
      body.classList.remove(marker);
      root.style.overflow = before.root;
      body.style.overflow = before.body;
    };
  }, [active, marker]);
}

export function ModalFrame({
  isOpen,
  onClose,
  title,
  titleId,
  layer = "base",
  locked = false,
  closeLabel = "Close",
  titleClassName = "",
  widthClassName = "modal-medium",
  onSubmit,
  footer,
  children,
}: ModalFrameProps) {
  const close = useRef(onClose);
  close.current = onClose;
  const lockedRef = useRef(locked);
  lockedRef.current = locked;
  useScrollLock(isOpen, LOCK_CLASS[layer]);

  useEffect(() => {
    if (!isOpen) return;
    const stacked = layer === "stacked";
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      if (stacked) e.stopImmediatePropagation();
      else e.stopPropagation();
      if (!lockedRef.current) close.current();
    };
    const target: EventTarget = stacked ? window : document;
    target.addEventListener("keydown", onKey as EventListener, stacked);
    return () => target.removeEventListener("keydown", onKey as EventListener, stacked);
  }, [isOpen, layer]);

  const backdrop = useRef<HTMLDivElement>(null);
  const panel = useRef<HTMLElement | null>(null);
  // The page behind never scrolls; the panel's own content does.
  useEffect(() => {
    if (!isOpen) return;
    const el = backdrop.current;
    if (!el) return;
    const onScrollish = (e: Event) => {
      if (panel.current && e.target instanceof Node && panel.current.contains(e.target)) return;
      e.preventDefault();
    };
    el.addEventListener("wheel", onScrollish, { passive: false });
    el.addEventListener("touchmove", onScrollish, { passive: false });
    return () => {
      el.removeEventListener("wheel", onScrollish);
      el.removeEventListener("touchmove", onScrollish);
    };
  }, [isOpen]);

  if (!isOpen) return null;
  const body = (
    <>
      <header className="modal-header">
        <h2 id={titleId} className={`modal-title ${titleClassName}`}>
          {title}
        </h2>
        <button type="button" className="modal-close" aria-label={closeLabel} disabled={locked} onClick={() => onClose()}>
          <CrossIcon />
        </button>
      </header>
      <div className="modal-body">{children}</div>
      {footer && <footer className="modal-footer">{footer}</footer>}
    </>
  );
  const panelProps = {
    className: `modal-panel ${widthClassName}`,
    role: "dialog",
    "aria-modal": true,
    "aria-labelledby": titleId,
    onClick: (e: { stopPropagation: () => void }) => e.stopPropagation(),
    onWheel: (e: { stopPropagation: () => void }) => e.stopPropagation(),
    onTouchMove: (e: { stopPropagation: () => void }) => e.stopPropagation(),
  };
  return (
    <div className={`modal-layer modal-layer-${layer}`}>
      <div className="modal-backdrop" ref={backdrop} onClick={() => !locked && onClose()}>
        <div className="modal-container">
          {onSubmit ? (
            <form
              {...panelProps}
              ref={(el) => {
                panel.current = el;
              }}
              onSubmit={(e) => {
                e.preventDefault();
                onSubmit(e);
              }}
            >
              {body}
            </form>
          ) : (
            <div
              {...panelProps}
              ref={(el) => {
                panel.current = el;
              }}
            >
              {body}
            </div>
          )}
        </div>
      </div>
    </div>
  );
}
