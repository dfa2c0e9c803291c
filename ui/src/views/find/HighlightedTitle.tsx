// A locked block's title with the matches of the open find query marked.
import { Fragment } from "react";
import { findMatches } from "../../lib/findMatches";
import { useFindStore } from "./findStore";

export function HighlightedTitle({ blockId, text }: { blockId: string; text: string }) {
  const isOpen = useFindStore((s) => s.isOpen);
  const query = useFindStore((s) => s.query);
  const currentFrom = useFindStore((s) => {
    const m = s.current >= 0 ? s.matches[s.current] : undefined;
    return m && m.blockId === blockId && m.field === "title" ? m.from : -1;
  });
  const ranges = isOpen ? findMatches(text, query) : [];
  if (ranges.length === 0) return <>{text}</>;
  const parts = [];
  let at = 0;
  for (const r of ranges) {
    if (r.from > at) parts.push(<Fragment key={`t${at}`}>{text.slice(at, r.from)}</Fragment>);
    parts.push(
      <mark key={`m${r.from}`} className={`cm-find-match text-inherit${r.from === currentFrom ? " cm-find-current" : ""}`}>
        {text.slice(r.from, r.to)}
      </mark>,
    );
    at = r.to;
  }
  if (at < text.length) parts.push(<Fragment key={`t${at}`}>{text.slice(at)}</Fragment>);
  return <>{parts}</>;
}
