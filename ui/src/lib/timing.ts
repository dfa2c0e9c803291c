// Time rules of the window's background work, kept pure for tests.

const IDLE_LIMIT_MS = 300_000;
const TOUCH_INTERVAL_MS = 30_000;
export const IDLE_CHECK_MS = 15_000;

export function msUntilNextMidnight(now: Date): number {
  const next = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1, 0, 0, 0, 0);
  return Math.max(0, next.getTime() - now.getTime());
}

export const shouldTouch = (now: number, lastTouch: number) => now - lastTouch >= TOUCH_INTERVAL_MS;
export const isIdle = (now: number, lastActivity: number) => now - lastActivity >= IDLE_LIMIT_MS;

// The index of the last anchor whose top is at or above `line`, by binary search over tops in
// document order; 0 when none is.
export function currentAnchor(tops: (i: number) => number, count: number, line: number): number {
  let lo = 0;
  let hi = count - 1;
  let found = 0;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (tops(mid) <= line) {
      found = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return found;
}

// How far to scroll so that a caret between `top` and `bottom` (viewport pixels) sits inside
// the band from `minRatio` to `maxRatio` of the viewport's height; 0 when it already does.
export function caretScrollDelta(top: number, bottom: number, viewportHeight: number, minRatio: number, maxRatio: number): number {
  const upper = viewportHeight * minRatio;
  const lower = viewportHeight * maxRatio;
  if (top < upper) return top - upper;
  if (bottom > lower) return bottom - lower;
  return 0;
}

export type SyncEventAction = "startupStarted" | "startupCompleted" | "startupFailed" | "remoteChanges" | null;

// What a "sync-event" asks of the window; anything unknown or malformed asks nothing.
export function syncEventAction(payload: unknown): SyncEventAction {
  const type = payload && typeof payload === "object" ? (payload as { type?: unknown }).type : undefined;
  switch (type) {
    case "startupSyncStarted":
      return "startupStarted";
    case "startupSyncCompleted":
      return "startupCompleted";
    case "startupSyncFailed":
      return "startupFailed";
    case "fileSystemSyncCompleted":
      return "remoteChanges";
    default:
      return null;
  }
}
