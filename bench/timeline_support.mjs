// Shared pieces of the timeline benchmarks: notes seeded into the host's local.db by SQL, and
// the time from the start of a page load to the first frame painted with cards in it.
import { launchBrowser, localToday, sqlWrite, startHost } from "../ui/tests/support/host.mjs";

// `count` blocks over `days` days before and including `today`, newest day first, each a
// short note with a link, a list and a checkbox (as a day's notes tend to be).
export function seedBlocks(db, count, today, days = 365) {
  sqlWrite(
    db,
    `WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ${count - 1})
     INSERT INTO blocks (blockId, content, createdAt, updatedAt, assignedDate, sortKey, version)
     SELECT printf('bench-%07d', i),
            printf('Note %d: a line for the timeline with a [link](https://example.org)' || char(10) || '- one' || char(10) || '- [ ] two', i),
            '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00',
            date(?, printf('-%d days', (i * ${days}) / ${count})), printf('a%07d', i), printf('00000000-0000-7000-8000-%012d', i)
     FROM n`,
    today,
  );
}

// Milliseconds from the start of the navigation to the first frame painted after the spinner
// has given way to the timeline's first cards.
export async function timeToFirstCards(page, url) {
  // The page's address differs from the one before by nothing or by its fragment alone, and
  // such a navigation does not load the page again: leave it first, so every run starts a new
  // document whose clock starts at its own navigation.
  await page.goto("about:blank");
  await page.goto(url, { timeout: 300_000 });
  await page.waitForFunction(() => !document.querySelector(".loading-page, .boot-page") && document.querySelector(".day-blocks [data-block-id] .cm-content"), null, {
    timeout: 300_000,
    polling: "raf",
  });
  return page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now())))));
}

export const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Sizes from a comma-separated argument, each bounded.
export function sizesFrom(text, fallback) {
  const sizes = (text ?? fallback)
    .split(",")
    .map((s) => Math.floor(Number(s)))
    .filter((n) => n > 0 && n <= 200_000);
  if (sizes.length === 0) throw new Error(`no sizes in "${text}"`);
  return sizes;
}

// A fresh host with `count` seeded blocks and a browser page on it; both stopped afterwards.
export async function withSeededPage(count, days, fn) {
  const host = await startHost();
  const browser = await launchBrowser();
  try {
    const page = browser.context.pages()[0] ?? (await browser.context.newPage());
    await page.goto(host.url);
    seedBlocks(host.db, count, localToday(), days);
    return await fn({ host, browser, page });
  } finally {
    await browser.close();
    await host.stop();
  }
}
