// Shared pieces of the browser tests: the headless test host serving the real front end on
// 127.0.0.1, Debian's Chromium through playwright-core, the database the host writes, and a
// small runner of named cases with a bounded time each.
//
// Environment: MORVIK_TEST_HOST (the host executable), MORVIK_TEST_OUTPUT (screenshots;
// optional), MORVIK_E2E_SEED_BLOCKS (optional: every host starts with that many older blocks
// already in its local.db, to run the tests on a long timeline).
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { delimiter, join } from "node:path";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

const outputDir = process.env.MORVIK_TEST_OUTPUT ?? join(tmpdir(), "morvik-test-output");

function findOnPath(names) {
  for (const dir of (process.env.PATH ?? "").split(delimiter)) {
    for (const name of names) {
      const candidate = join(dir, name);
      try {
        execFileSync("test", ["-x", candidate]);
        return candidate;
      } catch {}
    }
  }
  throw new Error(`none of ${names.join(", ")} is on PATH`);
}

export function check(condition, message) {
  if (!condition) throw new Error(message);
}

// Resolves with the first line the process prints, within `ms`.
function firstLine(child, ms) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the host printed no address in time")), ms);
    child.once("exit", (code) => reject(new Error(`the host ended early with ${code}`)));
    createInterface({ input: child.stdout }).once("line", (line) => {
      clearTimeout(timer);
      resolve(line.trim());
    });
  });
}

async function stopProcess(child, ms = 20_000) {
  if (child.exitCode !== null || child.signalCode !== null) return child.exitCode;
  child.kill("SIGTERM");
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      resolve("killed");
    }, ms);
    child.once("exit", (code) => {
      clearTimeout(timer);
      resolve(code);
    });
  });
}

// One host with its own data folder. `auth` scripts the vault's prompt (allow, deny, cancel);
// with `clock` the vault's clock follows the seconds written by `setClock`.
export async function startHost({ auth, clock = false, dataDir, executable = process.env.MORVIK_TEST_HOST, noKeyring = false, syncServer, updater } = {}) {
  check(executable, "MORVIK_TEST_HOST is not set");
  const work = mkdtempSync(join(tmpdir(), "morvik-e2e-"));
  const data = dataDir ?? join(work, "data");
  const args = ["--data-dir", data, "--serve", "0"];
  if (auth) args.push("--auth", auth);
  // Every keyring call fails, as in a session without a Secret Service.
  if (noKeyring) args.push("--no-keyring");
  // Sync against this server (ours, on 127.0.0.1) instead of the build's default.
  if (syncServer) args.push("--sync-server", syncServer);
  // The self-update service's release document address and key ({endpoint, pubkey}).
  if (updater) args.push("--updater-endpoint", updater.endpoint, "--updater-pubkey", updater.pubkey);
  const clockFile = join(work, "clock");
  if (clock) {
    writeFileSync(clockFile, "0");
    args.push("--clock-file", clockFile);
  }
  const child = spawn(executable, args, { stdio: ["ignore", "pipe", "inherit"] });
  const url = await firstLine(child, 30_000);
  check(/^http:\/\/127\.0\.0\.1:\d+\/index\.html#token=[0-9a-f]{32,}$/.test(url), `unexpected address ${url}`);
  const seedCount = Number(process.env.MORVIK_E2E_SEED_BLOCKS ?? 0);
  if (seedCount > 0 && !dataDir) seedOlderBlocks(join(data, "local.db"), seedCount);
  return {
    url,
    dataDir: data,
    db: join(data, "local.db"),
    setClock: (seconds) => writeFileSync(clockFile, String(seconds)),
    async stop() {
      const code = await stopProcess(child);
      rmSync(work, { recursive: true, force: true });
      return code;
    },
  };
}

export async function launchBrowser({ locale = "en-US", colorScheme = "light" } = {}) {
  const profile = mkdtempSync(join(tmpdir(), "morvik-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: findOnPath(["chromium", "chromium-browser"]),
    headless: true,
    timeout: 60_000,
    locale,
    colorScheme,
    viewport: { width: 1100, height: 800 },
    args: [
      "--headless",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      `--lang=${locale}`,
    ],
  });
  return {
    context,
    async close() {
      await context.close().catch(() => {});
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// A page of the host with the console errors it reports collected in `problems`.
export async function openPage(browser, host, { before } = {}) {
  const page = browser.context.pages()[0] ?? (await browser.context.newPage());
  const problems = [];
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(m.text());
  });
  page.on("pageerror", (e) => problems.push(String(e)));
  if (before) await before(page);
  await page.goto(host.url, { timeout: 30_000 });
  await timelineComplete(page);
  return { page, problems };
}

// Waits until the timeline holds every block: a long one is drawn from its first days, and the
// rest follows.
export async function timelineComplete(page) {
  await page.locator('main.timeline-column[aria-busy="false"]').waitFor({ timeout: 30_000 });
}

// Rows of a query on the host's database, through the sqlite3 tool (read-only unless
// `sqlWrite`).
export function sql(db, query, ...params) {
  return runSql(["-readonly", "-json", db], query, params);
}

export function sqlWrite(db, query, ...params) {
  return runSql(["-json", "-cmd", ".timeout 5000", db], query, params);
}

function runSql(args, query, params) {
  let text = query;
  // sqlite3 has no bound parameters on its command line: quote them as literals here, in
  // test code only, from values the test itself chose.
  for (const p of params) text = text.replace("?", `'${String(p).replaceAll("'", "''")}'`);
  // A query over a seeded timeline of 100,000 blocks answers far more than the default 1 MiB.
  const out = execFileSync("sqlite3", [...args, text], { timeout: 30_000, maxBuffer: 512 * 1024 * 1024 })
    .toString()
    .trim();
  return out ? JSON.parse(out) : [];
}

// Seeded blocks: ids with this prefix, dated on the days before 2026 (three years of them, the
// newest first), and texts without the letters the tests search for. Seeding again keeps the
// blocks already there.
const SEEDED_ID_PREFIX = "00000000-0000-7000-8000-";
export const notSeeded = `blockId NOT LIKE '${SEEDED_ID_PREFIX}%'`;

export function seedOlderBlocks(db, count) {
  const n = Math.max(1, Math.min(200_000, Math.floor(count)));
  sqlWrite(
    db,
    `WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ${n - 1})
     INSERT OR IGNORE INTO blocks (blockId, content, createdAt, updatedAt, assignedDate, sortKey, version)
     SELECT printf('${SEEDED_ID_PREFIX}%012d', i),
            printf('Muffy %d: gym hug' || char(10) || '- huh %d' || char(10) || '[ ] mug %d', i, i, i),
            '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00',
            date('2025-12-31', printf('-%d days', (i * 1095) / ${n})), printf('a%07d', i), printf('${SEEDED_ID_PREFIX}%012d', i)
     FROM n`,
  );
}

// One command through the host's bridge on a WebSocket of its own, from the page's origin.
export async function command(page, cmd, args = {}) {
  const answer = await page.evaluate(
    ([cmd, args]) =>
      new Promise((resolve) => {
        const token = new URLSearchParams(location.hash.slice(1)).get("token");
        const ws = new WebSocket(`ws://${location.host}/bridge?token=${encodeURIComponent(token)}`);
        const timer = setTimeout(() => resolve({ err: "no answer in time" }), 15_000);
        ws.onopen = () => ws.send(JSON.stringify({ id: 1, cmd, args }));
        ws.onmessage = (e) => {
          const msg = JSON.parse(e.data);
          if (msg.id !== 1) return;
          clearTimeout(timer);
          ws.close();
          resolve(msg);
        };
        ws.onerror = () => resolve({ err: "the bridge refused the connection" });
      }),
    [cmd, args],
  );
  if ("err" in answer) throw new Error(`${cmd} failed: ${answer.err}`);
  return answer.ok;
}

export function localToday() {
  const d = new Date();
  const pad = (n) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

// Polls `probe` until it answers a truthy value, at most `ms`.
export async function eventually(probe, ms = 10_000, what = "condition") {
  const end = Date.now() + ms;
  let last;
  for (let i = 0; i < 10_000 && Date.now() < end; i++) {
    last = await probe();
    if (last) return last;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
}

export async function screenshot(page, name) {
  mkdirSync(outputDir, { recursive: true });
  await page.screenshot({ path: join(outputDir, `${name}.png`) });
}

// Runs the named cases one after another, each within `timeoutMs`, and exits with the result.
// MORVIK_E2E_ONLY (optional) runs only the cases whose name contains it.
export async function runCases(all, { timeoutMs = 120_000 } = {}) {
  const only = process.env.MORVIK_E2E_ONLY;
  const cases = only ? all.filter(([name]) => name.includes(only)) : all;
  let failed = 0;
  for (const [name, fn] of cases) {
    let timer;
    try {
      await Promise.race([
        fn(),
        new Promise((_, reject) => {
          timer = setTimeout(() => reject(new Error(`timed out after ${timeoutMs} ms`)), timeoutMs);
        }),
      ]);
      console.log(`ok - ${name}`);
    } catch (e) {
      failed++;
      console.error(`FAILED - ${name}: ${e.stack ?? e}`);
    } finally {
      clearTimeout(timer);
    }
  }
  console.log(`${cases.length - failed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}

// Starts a host and a browser for one case and always stops both.
export async function withApp(options, fn) {
  const host = await startHost(options.host);
  const browser = await launchBrowser(options.browser);
  try {
    await fn({ host, browser });
  } finally {
    await browser.close();
    const code = await host.stop();
    if (code !== 0) throw new Error(`the host ended with ${code}`);
  }
}

// Puts a stand-in `xdg-open` first on PATH (hosts started afterwards inherit it) and answers the
// links it has been handed so far; its folder goes when the test's process ends.
export function recordOpenedLinks() {
  const dir = mkdtempSync(join(tmpdir(), "morvik-opener-"));
  process.on("exit", () => rmSync(dir, { recursive: true, force: true }));
  const log = join(dir, "opened.txt");
  writeFileSync(join(dir, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`, { mode: 0o755 });
  process.env.PATH = `${dir}${delimiter}${process.env.PATH ?? ""}`;
  return () => (existsSync(log) ? readFileSync(log, "utf8").split("\n").filter(Boolean) : []);
}
