// The find bar at the top right of the window: Mod-F opens it, Mod-G and Enter step through
// the matches, Escape closes it.
import { useEffect, useRef } from "react";
import { flushSync } from "react-dom";
import { useTranslation } from "react-i18next";
import { platform } from "../../bridge";
import { keyHint } from "../../lib/keyHints";
import { useBlockStore } from "../../stores/blockStore";
import { useVaultStore } from "../../stores/vaultStore";
import { findActions, useFindStore } from "./findStore";
import "./find.css";

const PREFILL_MAX = 100;

// The find bar sits under a dialog's backdrop: while one is open the keys are the dialog's.
const dialogOpen = () => document.querySelector('[role="dialog"]') !== null;

// The active editor's selection when it has the focus and is short and on one line.
function selectedPrefill(): string | undefined {
  const view = useBlockStore.getState().getActiveBlockEditor();
  if (!view || !view.hasFocus) return undefined;
  const { from, to } = view.state.selection.main;
  if (from === to) return undefined;
  const text = view.state.sliceDoc(from, to);
  if (text.length > PREFILL_MAX || /[\r\n]/.test(text)) return undefined;
  return text;
}

function ArrowIcon() {
  return (
    <svg viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden="true">
      <path strokeLinecap="round" strokeLinejoin="round" d="M19 9l-7 7-7-7" />
    </svg>
  );
}

function CloseIcon() {
  return (
    <svg viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden="true">
      <path strokeLinecap="round" strokeLinejoin="round" d="M6 18L18 6M6 6l12 12" />
    </svg>
  );
}

function FindButton(props: { kind: "previous" | "next" | "close"; label: string; disabled?: boolean; onClick: () => void }) {
  return (
    <button
      type="button"
      className={`find-button find-${props.kind}`}
      title={props.label}
      aria-label={props.label}
      disabled={props.disabled}
      onClick={props.onClick}
    >
      {props.kind === "close" ? <CloseIcon /> : <ArrowIcon />}
    </button>
  );
}

export function FindBar() {
  const { t } = useTranslation();
  const isOpen = useFindStore((s) => s.isOpen);
  const query = useFindStore((s) => s.query);
  const count = useFindStore((s) => s.matches.length);
  const current = useFindStore((s) => s.current);
  const input = useRef<HTMLInputElement>(null);
  const composing = useRef(false);

  // The visible list and the vault decide what can be found.
  const sortedBlocks = useBlockStore((s) => s.sortedBlocks);
  const unlocked = useVaultStore((s) => s.unlocked);
  const revealAll = useVaultStore((s) => s.revealAll);
  const revealed = useVaultStore((s) => s.revealed);
  useEffect(() => findActions.refresh(), [sortedBlocks, unlocked, revealAll, revealed]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const inInput = !!input.current && e.target instanceof Node && input.current.contains(e.target);
      if (e.key === "Escape" && useFindStore.getState().isOpen && !inInput) {
        findActions.close();
        return;
      }
      if (!(e.metaKey || e.ctrlKey) || e.altKey || dialogOpen()) return;
      const key = e.key.toLowerCase();
      if (key === "f" && !e.shiftKey) {
        e.preventDefault();
        const prefill = selectedPrefill();
        if (prefill !== undefined && input.current) input.current.value = prefill;
        // Shown, focused and selected before this key event ends: the keys typed right after
        // it go to the query, and a selection made a frame later would take the first of them
        // for the prefill and let the next key replace it.
        flushSync(() => findActions.open(prefill));
        input.current?.focus();
        input.current?.select();
      } else if (key === "g" && useFindStore.getState().isOpen) {
        e.preventDefault();
        findActions.step(e.shiftKey ? -1 : 1);
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);

  useEffect(() => {
    if (isOpen) input.current?.focus();
  }, [isOpen]);

  const counter = !query ? "" : count === 0 ? t("search.noResults") : `${current + 1} / ${count}`;
  return (
    <div className="find-bar" data-no-drag="" hidden={!isOpen} role="search">
      <input
        ref={input}
        className="find-input"
        type="text"
        defaultValue={query}
        placeholder={t("search.placeholder")}
        aria-label={t("search.placeholder")}
        spellCheck={false}
        onChange={(e) => {
          if (!composing.current) findActions.setQuery(e.target.value);
        }}
        onCompositionStart={() => {
          composing.current = true;
        }}
        onCompositionEnd={(e) => {
          composing.current = false;
          findActions.setQuery(e.currentTarget.value);
        }}
        onKeyDown={(e) => {
          if (composing.current || e.nativeEvent.isComposing) return;
          if (e.key === "Enter") {
            e.preventDefault();
            findActions.step(e.shiftKey ? -1 : 1);
          } else if (e.key === "Escape") {
            e.preventDefault();
            e.stopPropagation();
            findActions.finish();
          }
        }}
      />
      <span className="find-count" aria-live="polite">
        {counter}
      </span>
      <FindButton kind="previous" label={keyHint(t("search.previous"), platform())} disabled={count === 0} onClick={() => findActions.step(-1)} />
      <FindButton kind="next" label={keyHint(t("search.next"), platform())} disabled={count === 0} onClick={() => findActions.step(1)} />
      <FindButton kind="close" label={t("search.close")} onClick={() => findActions.finish()} />
    </div>
  );
}
