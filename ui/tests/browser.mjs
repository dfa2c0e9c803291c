// Browser test: the real front end in Debian's Chromium against the real back end, served by
// the headless host (`morvik_test_host --serve 0`). The page must draw the timeline, and its
// bridge must need the token and answer commands.
//
// Environment: MORVIK_TEST_HOST (the host executable), MORVIK_TEST_OUTPUT (where the
// screenshot goes; optional).
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { check, findOnPath, firstLine, outputDir } from "./support/host.mjs";

const hostPath = process.env.MORVIK_TEST_HOST;
if (!hostPath) throw new Error("MORVIK_TEST_HOST is not set");

const work = mkdtempSync(join(tmpdir(), "morvik-browser-"));
const dataDir = join(work, "data");
const profile = join(work, "profile");
mkdirSync(outputDir, { recursive: true });
const host = spawn(hostPath, ["--data-dir", dataDir, "--serve", "0"], { stdio: ["ignore", "pipe", "inherit"] });
let browser;
let failed = false;
try {
  const url = await firstLine(host, 30_000);
  check(/^http:\/\/127\.0\.0\.1:\d+\/index\.html#token=[0-9a-f]{32,}$/.test(url), `unexpected address ${url}`);
  const origin = new URL(url).origin;

  // A fresh profile per run: launchPersistentContext passes it as --user-data-dir.
  browser = await chromium.launchPersistentContext(profile, {
    executablePath: findOnPath(["chromium", "chromium-browser"]),
    headless: true,
    timeout: 60_000,
    args: [
      "--headless",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  const page = await browser.newPage();
  const problems = [];
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(m.text());
  });
  page.on("pageerror", (e) => problems.push(String(e)));
  await page.goto(url, { timeout: 30_000 });
  check((await page.title()) === "Quenlow Notes", "the page has the wrong title");

  // The timeline is drawn once the first list load through the bridge has ended.
  await page.locator("main.timeline-column").waitFor({ timeout: 30_000 });
  await page.locator('[data-block-id="__placeholder__"]').waitFor({ timeout: 30_000 });
  const settings = await page.evaluate(
    () => new Promise((resolve) => {
      const token = new URLSearchParams(location.hash.slice(1)).get("token");
      const ws = new WebSocket(`ws://${location.host}/bridge?token=${encodeURIComponent(token)}`);
      ws.onopen = () => ws.send(JSON.stringify({ id: 1, cmd: "get_app_settings", args: {} }));
      ws.onmessage = (e) => { ws.close(); resolve(JSON.parse(e.data)); };
    }),
  );
  check(/^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(settings.ok?.device_id),
    `device_id is not a UUID v7: ${JSON.stringify(settings)}`);
  const stored = execFileSync("sqlite3", [join(dataDir, "local.db"),
    "SELECT value FROM app_settings WHERE key = 'device_id'"]).toString().trim();
  check(stored === settings.ok.device_id, `the bridge answers ${settings.ok.device_id}, the database holds ${stored}`);

  check(problems.length === 0, `the page reported errors: ${problems.join("; ")}`);

  // The bridge's WebSocket: the token is required, and a shell operation is answered.
  const probe = await page.evaluate(async (base) => {
    const open = (query) =>
      new Promise((resolve) => {
        const ws = new WebSocket(`${base.replace("http", "ws")}/bridge${query}`);
        ws.onopen = () => resolve(ws);
        ws.onerror = () => resolve(null);
      });
    const refused = (await open("?token=wrong")) === null;
    const ws = await open(`?token=${new URLSearchParams(location.hash.slice(1)).get("token")}`);
    const answer = await new Promise((resolve) => {
      ws.onmessage = (e) => resolve(JSON.parse(e.data));
      ws.send(JSON.stringify({ id: 7, cmd: "plugin:app|version", args: {} }));
    });
    ws.close();
    return { refused, answer };
  }, origin);
  check(probe.refused, "a WebSocket without the token was accepted");
  check(probe.answer.id === 7 && probe.answer.ok === "0.2.5", `version answer ${JSON.stringify(probe.answer)}`);

  await page.screenshot({ path: join(outputDir, "browser-page.png") });
  console.log("the timeline is drawn and the bridge answers");
} catch (e) {
  failed = true;
  console.error(`browser test failed: ${e.stack ?? e}`);
} finally {
  await browser?.close().catch(() => {});
  host.kill("SIGTERM");
  const exited = await new Promise((resolve) => {
    if (host.exitCode !== null) return resolve(host.exitCode);
    const timer = setTimeout(() => {
      host.kill("SIGKILL");
      resolve("killed");
    }, 20_000);
    host.once("exit", (code) => {
      clearTimeout(timer);
      resolve(code);
    });
  });
  if (exited !== 0) {
    failed = true;
    console.error(`the host ended with ${exited}`);
  }
  rmSync(work, { recursive: true, force: true });
}
console.log(failed ? "0 passed, 1 failed" : "1 passed, 0 failed");
process.exit(failed ? 1 : 0);
