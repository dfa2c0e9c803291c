// Start to timeline painted, in Chromium against the headless host, for 1,000 and 10,000
// blocks spread over 365 days; against the same page whose bridge answers from an in-memory
// copy of the same records. Prints the times and the ratio (goal: <= 1.2x).
//
//   node bench/timeline_start_bench.mjs build/morvik_test_host [runs] [sizes]
//
// "Painted": the first animation frame after the spinner has given way to the first cards
// (only the cards near the view are drawn).
import { command } from "../ui/tests/support/host.mjs";
import { median, sizesFrom, timeToFirstCards, withSeededPage } from "./timeline_support.mjs";

const hostPath = process.argv[2] ?? process.env.MORVIK_TEST_HOST;
if (!hostPath) throw new Error("usage: timeline_start_bench.mjs HOST_EXECUTABLE [runs]");
process.env.MORVIK_TEST_HOST = hostPath;
const runs = Math.max(1, Math.min(20, Number(process.argv[3] ?? 3)));
const sizes = sizesFrom(process.argv[4], "1000,10000");

// The in-memory bridge: the same records, every other command answered at once.
function memoryBridge(records) {
  window.__MORVIK__ = {
    os: { platform: "linux" },
    listen: () => () => {},
    invoke: async (cmd, args) => {
      // A real answer comes as a task of its own (a message from the host), never within the
      // task that asked: the page may draw in between.
      await new Promise((resolve) => setTimeout(resolve, 0));
      switch (cmd) {
        case "load_timeline_blocks":
          return structuredClone(records);
        case "load_timeline_start": {
          // The same first days as the host picks: whole days holding the first 200 blocks,
          // with today's and the newest day's (the records come newest day first).
          const dates = records.map((r) => r.assignedDate);
          if (dates.length < 200) return { complete: true, blocks: structuredClone(records) };
          const edge = args.order === "asc" ? [...dates].reverse()[199] : dates[199];
          const first = (d) => (args.order === "asc" ? d <= edge || d === dates[0] : d >= edge);
          return { complete: false, blocks: structuredClone(records.filter((r) => first(r.assignedDate) || r.assignedDate === args.today)) };
        }
        case "list_collections":
          return [{ collectionId: "default", name: "", color: "", createdAt: "" }];
        case "get_app_settings":
          return { device_id: "00000000-0000-7000-8000-000000000000" };
        default:
          return null;
      }
    },
  };
}

for (const count of sizes) {
  await withSeededPage(count, 365, async ({ host, browser, page }) => {
    const records = await command(page, "load_timeline_blocks");
    const real = [];
    for (let i = 0; i < runs; i++) real.push(await timeToFirstCards(page, host.url));

    const memoryPage = await browser.context.newPage();
    await memoryPage.addInitScript(memoryBridge, records);
    const memory = [];
    for (let i = 0; i < runs; i++) memory.push(await timeToFirstCards(memoryPage, host.url));
    const r = median(real);
    const m = median(memory);
    console.log(
      `${count} blocks: real bridge ${r.toFixed(0)} ms, in-memory bridge ${m.toFixed(0)} ms, ratio ${(r / m).toFixed(2)} (goal: <= 1.2x)`,
    );
  });
}
