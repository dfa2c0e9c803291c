// Calendar helpers for the timeline. Dates of blocks are local calendar days "YYYY-MM-DD".

const pad = (n: number, width = 2) => String(n).padStart(width, "0");

function localDate(d: Date): string {
  return `${pad(d.getFullYear(), 4)}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

export function todayDate(now: Date = new Date()): string {
  return localDate(now);
}

// "YYYY-MM-DD" read as a local calendar day (never as UTC, which would shift the day).
export function parseDateKey(key: string): Date | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(key);
  if (!m) return null;
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  return Number.isNaN(d.getTime()) ? null : d;
}

export function monthName(d: Date): string {
  return d.toLocaleString("en-US", { month: "long" });
}

// The sticky date label: "MON, 5".
export function dayLabel(key: string): string {
  const d = parseDateKey(key);
  if (!d) return key;
  const weekday = d.toLocaleString("en-US", { weekday: "short" }).toUpperCase();
  return `${weekday}, ${d.toLocaleString("en-US", { day: "numeric" })}`;
}

export interface MonthDividerInfo {
  year: number;
  month: string;
  beforeDateKey: string;
}

// A divider before every date whose year or month differs from the previous date's; never
// before the first date.
export function monthDividers(dateKeys: readonly string[]): MonthDividerInfo[] {
  const out: MonthDividerInfo[] = [];
  let prev: { year: number; month: string } | null = null;
  for (const key of dateKeys) {
    const d = parseDateKey(key);
    if (!d) continue;
    const cur = { year: d.getFullYear(), month: monthName(d) };
    if (prev && (prev.year !== cur.year || prev.month !== cur.month)) {
      out.push({ ...cur, beforeDateKey: key });
    }
    prev = cur;
  }
  return out;
}
