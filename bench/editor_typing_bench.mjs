// Typing latency in the block editor: key press to the next paint, in a block of 5,000 lines
// within a timeline of 10,000 blocks over 365 days, against a bare CodeMirror 6 editor holding
// the same text alone on an empty page. Prints the medians and their ratio (goal: within 1.3x).
//
// Run after a build (the host embeds the built front end):
//   MORVIK_TEST_HOST=build/morvik_test_host node bench/editor_typing_bench.mjs [presses] [blocks] [lines]
// Needs Debian's chromium on PATH and the front end's node_modules (ui/). Everything talks to
// 127.0.0.1 only; the host and the browser are started and stopped here.
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const uiDir = join(here, "..", "ui");
const { startHost, launchBrowser, eventually } = await import(join(uiDir, "tests", "support", "host.mjs"));
const { uuid7 } = await import(join(uiDir, "tests", "e2e", "editorHarness.mjs"));
const { bareBundle } = await import(join(here, "bare_editor.mjs"));

const PRESSES = Math.max(20, Math.min(2000, Number(process.argv[2] ?? 200)));
const BLOCKS = Math.max(1, Math.min(100_000, Number(process.argv[3] ?? 10_000)));
const DAYS = Math.min(365, BLOCKS);
const BIG_LINES = Math.max(1, Math.min(50_000, Number(process.argv[4] ?? 5_000)));

// A long note as people write them: headings, paragraphs, lists and checkboxes between blank
// lines.
const unit = [
  "## Section {n}",
  "",
  "Some prose for section {n}, long enough to wrap once the window is narrow,",
  "continued on a second line with *emphasis* and a link https://example.com/{n}.",
  "",
  "- first point of {n}",
  "- second point",
  "  - nested detail",
  "1. step one",
  "2. step two",
  "[ ] open task {n}",
  "[x] done task",
  "",
];
const bigText = Array.from({ length: Math.ceil(BIG_LINES / unit.length) }, (_, n) => unit.map((l) => l.replaceAll("{n}", String(n))))
  .flat()
  .slice(0, BIG_LINES)
  .join("\n");

function isoDay(offset) {
  const d = new Date(Date.UTC(2026, 0, 1) - offset * 86_400_000);
  return d.toISOString().slice(0, 10);
}

// Seeds through the host's line mode with every request in flight at once (bounded by count).
async function seed(dataDir) {
  const host = process.env.MORVIK_TEST_HOST;
  const child = spawn(host, ["--data-dir", dataDir], { stdio: ["pipe", "pipe", "inherit"] });
  const waiting = new Map();
  createInterface({ input: child.stdout }).on("line", (line) => {
    try {
      const m = JSON.parse(line);
      waiting.get(m.id)?.(m);
      waiting.delete(m.id);
    } catch {
      // Not an answer.
    }
  });
  let id = 0;
  const call = (cmd, args) =>
    new Promise((resolve) => {
      const n = ++id;
      waiting.set(n, resolve);
      child.stdin.write(JSON.stringify({ id: n, cmd, args }) + "\n");
    });
  const killer = setTimeout(() => child.kill("SIGKILL"), 600_000);
  try {
    for (let i = 0; i < 100; i++) {
      const a = await call("get_app_settings", {});
      if (!("err" in a)) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    const created = [];
    for (let start = 0; start < BLOCKS; start += 500) {
      const batch = [];
      for (let i = start; i < Math.min(BLOCKS, start + 500); i++) batch.push(call("create_block", { assignedDate: isoDay(i % DAYS) }));
      created.push(...(await Promise.all(batch)));
    }
    const bigId = created[0].ok.blockId;
    for (let start = 0; start < BLOCKS; start += 500) {
      const batch = [];
      for (let i = start; i < Math.min(BLOCKS, start + 500); i++) {
        const content = i === 0 ? bigText : `block ${i}: a short note\n- with a list`;
        batch.push(call("save_block_immediate", { blockId: created[i].ok.blockId, content, version: uuid7(Date.now() + 1) }));
      }
      await Promise.all(batch);
    }
    return bigId;
  } finally {
    child.stdin.end();
    await new Promise((r) => (child.exitCode !== null ? r() : child.once("exit", r)));
    clearTimeout(killer);
  }
}

// In the page: each key press's latency, from the event's time stamp to the first moment after
// the next paint (a message posted from the next animation frame).
const probe = `
  window.__latencies = [];
  window.addEventListener("keydown", (e) => {
    const t0 = e.timeStamp;
    requestAnimationFrame(() => {
      const ch = new MessageChannel();
      ch.port1.onmessage = () => window.__latencies.push(performance.now() - t0);
      ch.port2.postMessage(0);
    });
  }, true);
`;

async function typeAndMeasure(page) {
  await page.evaluate(probe);
  for (let i = 0; i < PRESSES; i++) {
    await page.keyboard.press(i % 20 === 19 ? "Backspace" : "x");
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
  }
  const all = await page.evaluate(() => window.__latencies);
  // The first presses warm the code paths up; they are not counted.
  return all.slice(Math.min(10, all.length - 1));
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};

const work = mkdtempSync(join(tmpdir(), "morvik-typing-bench-"));
const dataDir = join(work, "data");
mkdirSync(dataDir);
try {
  const started = Date.now();
  const bigId = await seed(dataDir);
  console.log(`seeded ${BLOCKS} blocks over ${DAYS} days in ${((Date.now() - started) / 1000).toFixed(1)} s`);

  const host = await startHost({ dataDir });
  const browser = await launchBrowser();
  let app;
  let bare;
  try {
    const page = await browser.context.newPage();
    const opening = Date.now();
    await page.goto(host.url, { timeout: 60_000 });
    const editor = page.locator(`.block-card[data-block-id="${bigId}"] .cm-content`).first();
    await editor.waitFor({ timeout: 300_000 });
    console.log(`timeline with the long block shown after ${((Date.now() - opening) / 1000).toFixed(1)} s`);
    await editor.click();
    await page.keyboard.press("Control+End");
    app = await typeAndMeasure(page);
    const cards = await page.locator(".block-card").count();
    console.log(`timeline: ${cards} cards drawn`);

    const blank = await browser.context.newPage();
    await blank.setContent('<!doctype html><html><body><div id="ed"></div></body></html>');
    await blank.addScriptTag({ content: await bareBundle() });
    await blank.evaluate((t) => window.startBare(t), bigText);
    await eventually(() => blank.evaluate(() => document.activeElement?.classList.contains("cm-content")), 10_000, "the bare editor's focus");
    bare = await typeAndMeasure(blank);
  } finally {
    await browser.close();
    await host.stop();
  }
  const a = median(app);
  const b = median(bare);
  console.log(`presses measured: ${app.length} in the timeline, ${bare.length} in the bare editor`);
  console.log(`median key-to-paint: timeline ${a.toFixed(2)} ms, bare editor ${b.toFixed(2)} ms`);
  console.log(`ratio timeline/bare: ${(a / b).toFixed(2)}x (goal: within 1.3x)`);
} finally {
  rmSync(work, { recursive: true, force: true });
}
