// The hidden way into developer mode: ten clicks on the "Font Size" label, each within 2 s of
// the one before.
const DEVELOPER_CLICKS = 10;
const DEVELOPER_CLICK_GAP_MS = 2000;

export interface ClickCounter {
  count: number;
  lastAt: number;
}

// Counts one click at `now`; `open` is true when this click turns developer mode on.
export function countClick(counter: ClickCounter, now: number): { counter: ClickCounter; open: boolean } {
  const count = counter.count === 0 || now - counter.lastAt > DEVELOPER_CLICK_GAP_MS ? 1 : counter.count + 1;
  if (count >= DEVELOPER_CLICKS) return { counter: { count: 0, lastAt: now }, open: true };
  return { counter: { count, lastAt: now }, open: false };
}
