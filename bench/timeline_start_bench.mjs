// Start to timeline painted, in Chromium against the headless host, for 1,000 and 10,000
// blocks spread over 365 days; against the same page whose bridge answers from an in-memory
// copy of the same records. Prints the times and the ratio (goal: within 1.5x).
//
//   node bench/timeline_start_bench.mjs build/morvik_test_host [runs]
//
// "Painted": the first animation frame after every block's card of the list is in the page.
import { command, launchBrowser, localToday, sqlWrite, startHost } from "../ui/tests/support/host.mjs";

const hostPath = process.argv[2] ?? process.env.MORVIK_TEST_HOST;
if (!hostPath) throw new Error("usage: timeline_start_bench.mjs HOST_EXECUTABLE [runs]");
process.env.MORVIK_TEST_HOST = hostPath;
const runs = Number(process.argv[3] ?? 3);

function seed(db, count, today) {
  sqlWrite(
    db,
    `WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ${count - 1})
     INSERT INTO blocks (blockId, content, createdAt, updatedAt, assignedDate, sortKey, version)
     SELECT printf('bench-%06d', i),
            printf('Note %d: a line for the timeline with a [link](https://example.org)' || char(10) || '- one' || char(10) || '- [ ] two', i),
            '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00',
            date(?, printf('-%d days', i % 365)), printf('a%06d', i), printf('00000000-0000-7000-8000-%012d', i)
     FROM n`,
    today,
  );
}

// The in-memory bridge: the same records, every other command answered at once.
function memoryBridge(records) {
  window.__MORVIK__ = {
    os: { platform: "linux" },
    listen: () => () => {},
    invoke: async (cmd) => {
      switch (cmd) {
        case "load_all_blocks":
          return structuredClone(records);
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

async function timeToPaint(page, url, expected) {
  await page.goto(url, { timeout: 120_000 });
  await page.waitForFunction((n) => document.querySelectorAll(".day-blocks [data-block-id]").length >= n, expected, {
    timeout: 300_000,
    polling: 50,
  });
  return page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now())))));
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

for (const count of [1000, 10000]) {
  const host = await startHost();
  const browser = await launchBrowser();
  try {
    const page = browser.context.pages()[0] ?? (await browser.context.newPage());
    await page.goto(host.url);
    seed(host.db, count, localToday());
    const records = await command(page, "load_all_blocks");
    const real = [];
    for (let i = 0; i < runs; i++) real.push(await timeToPaint(page, host.url, count));

    const memoryPage = await browser.context.newPage();
    await memoryPage.addInitScript(memoryBridge, records);
    const memory = [];
    for (let i = 0; i < runs; i++) memory.push(await timeToPaint(memoryPage, host.url, count));
    const r = median(real);
    const m = median(memory);
    console.log(
      `${count} blocks: real bridge ${r.toFixed(0)} ms, in-memory bridge ${m.toFixed(0)} ms, ratio ${(r / m).toFixed(2)} (goal <= 1.5)`,
    );
  } finally {
    await browser.close();
    await host.stop();
  }
}
