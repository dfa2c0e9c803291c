// Growth of start to timeline painted with the number of notes: 1,000, 10,000 and 100,000
// blocks over 365 days, in Chromium against the headless host. Prints each median time and its
// ratio to the smallest size (goal: 100,000 at most 1.5x the time of 1,000, 1.3x if it can
// be had).
//
//   node bench/timeline_growth_bench.mjs build/morvik_test_host [runs] [sizes]
//
// "Painted": the first frame after the spinner has given way to the first cards (only the
// cards near the view are drawn).
import { median, sizesFrom, timeToFirstCards, withSeededPage } from "./timeline_support.mjs";

const hostPath = process.argv[2] ?? process.env.MORVIK_TEST_HOST;
if (!hostPath) throw new Error("usage: timeline_growth_bench.mjs HOST_EXECUTABLE [runs] [sizes]");
process.env.MORVIK_TEST_HOST = hostPath;
const runs = Math.max(1, Math.min(20, Number(process.argv[3] ?? 3)));
const sizes = sizesFrom(process.argv[4], "1000,10000,100000");

const results = [];
for (const count of sizes) {
  await withSeededPage(count, 365, async ({ host, page }) => {
    // The first load warms the page's files up; it is not counted.
    await timeToFirstCards(page, host.url);
    const times = [];
    for (let i = 0; i < runs; i++) times.push(await timeToFirstCards(page, host.url));
    results.push({ count, ms: median(times) });
  });
}
const base = results[0];
for (const r of results) {
  console.log(
    `${r.count} blocks: start to painted ${r.ms.toFixed(0)} ms, ratio to ${base.count} blocks ${(r.ms / base.ms).toFixed(2)}` +
      (r === base ? "" : " (goal: <= 1.5x, 1.3x if it can be had)"),
  );
}
