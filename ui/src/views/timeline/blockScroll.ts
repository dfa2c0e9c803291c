// How other views bring a block into the window: only cards near the view exist, so a far
// block is reached through the timeline's virtual list, which knows where every card lies.
type Align = "start" | "center" | "end" | "auto";
type Scroller = (blockId: string, align: Align, onSettled?: () => void) => boolean;

let scroller: Scroller | null = null;

export function registerBlockScroller(fn: Scroller | null): void {
  scroller = fn;
}

// Answers false when the block is not in the timeline. `onSettled` runs once the scroll has
// ended, whether or not it reached the block.
export function scrollBlockIntoView(blockId: string, align: Align = "center", onSettled?: () => void): boolean {
  if (scroller) return scroller(blockId, align, onSettled);
  const card = document.querySelector(`[data-block-id="${CSS.escape(blockId)}"]`);
  card?.scrollIntoView({ block: align === "auto" ? "nearest" : align });
  if (onSettled) queueMicrotask(onSettled);
  return !!card;
}
