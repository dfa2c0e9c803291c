// Scrolling the timeline: a year of notes (925 blocks over 365 days) against 100 notes, each
// scrolled from the top at 600 px a frame, in Chromium against the headless host. Prints the
// frame times (p50, p95, worst) of both and their ratios (goal: the year within 1.2x).
//
//   node bench/timeline_scroll_bench.mjs build/morvik_test_host [year blocks] [few blocks] [frames]
import { timelineComplete } from "../ui/tests/support/host.mjs";
import { timeToFirstCards, withSeededPage } from "./timeline_support.mjs";

const hostPath = process.argv[2] ?? process.env.MORVIK_TEST_HOST;
if (!hostPath) throw new Error("usage: timeline_scroll_bench.mjs HOST_EXECUTABLE [year blocks] [few blocks] [frames]");
process.env.MORVIK_TEST_HOST = hostPath;
const bounded = (v, d, max) => Math.max(1, Math.min(max, Math.floor(Number(v ?? d)) || d));
const yearBlocks = bounded(process.argv[3], 925, 200_000);
const fewBlocks = bounded(process.argv[4], 100, 200_000);
const maxFrames = bounded(process.argv[5], 300, 5000);
const STEP_PX = 600;

// In the page: scrolls by STEP_PX at every frame until the end (or `frames`), and answers each
// frame's time (between animation frame callbacks).
function scrollAndTime([step, frames]) {
  return new Promise((resolve) => {
    window.scrollTo(0, 0);
    const times = [];
    let last = 0;
    const frame = (t) => {
      if (last) times.push(t - last);
      last = t;
      const atEnd = window.scrollY + window.innerHeight >= document.documentElement.scrollHeight - 1;
      if (times.length >= frames || (atEnd && times.length > 0)) return resolve(times);
      window.scrollBy(0, step);
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  });
}

const percentile = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};

function measure(count) {
  return withSeededPage(count, Math.min(365, count), async ({ host, page }) => {
    await timeToFirstCards(page, host.url);
    await timelineComplete(page);
    // One pass warms the code paths and the measured heights up; the second is counted.
    await page.evaluate(scrollAndTime, [STEP_PX, maxFrames]);
    const times = await page.evaluate(scrollAndTime, [STEP_PX, maxFrames]);
    return { count, frames: times.length, p50: percentile(times, 50), p95: percentile(times, 95), worst: Math.max(...times) };
  });
}

const year = await measure(yearBlocks);
const few = await measure(fewBlocks);
for (const r of [year, few]) {
  console.log(`${r.count} blocks, ${r.frames} frames: p50 ${r.p50.toFixed(1)} ms, p95 ${r.p95.toFixed(1)} ms, worst ${r.worst.toFixed(1)} ms`);
}
const ratio = (k) => (year[k] / few[k]).toFixed(2);
console.log(`ratio ${year.count}/${few.count} blocks: p50 ${ratio("p50")}, p95 ${ratio("p95")}, worst ${ratio("worst")} (goal <= 1.2)`);
