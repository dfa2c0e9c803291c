// Shared set-up of the editor browser tests: a data folder seeded through the headless host's
// line mode, the host serving the real front end on 127.0.0.1, and Debian's Chromium driven by
// playwright-core. Links the page opens reach a stand-in `xdg-open` that records them.
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { delimiter, join } from "node:path";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

export const hostPath = process.env.MORVIK_TEST_HOST;
if (!hostPath) throw new Error("MORVIK_TEST_HOST is not set");
export const outputDir = process.env.MORVIK_TEST_OUTPUT ?? join(tmpdir(), "morvik-test-output");

export function findOnPath(names) {
  for (const dir of (process.env.PATH ?? "").split(delimiter)) {
    for (const name of names) {
      const candidate = join(dir, name);
      if (existsSync(candidate)) return candidate;
    }
  }
  throw new Error(`none of ${names.join(", ")} is on PATH`);
}

export function check(condition, message) {
  if (!condition) throw new Error(message);
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `probe` until it answers something truthy, for at most `ms`.
export async function eventually(probe, ms, what) {
  const end = Date.now() + ms;
  let last;
  for (let i = 0; i < 400 && Date.now() < end; i++) {
    last = await probe();
    if (last) return last;
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
}

// A UUID v7 text for the given time; versions of seeded saves must be newer than the block's.
export function uuid7(ms = Date.now()) {
  const hex = ms.toString(16).padStart(12, "0");
  const rand = Array.from({ length: 20 }, () => Math.floor(Math.random() * 16).toString(16)).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-7${rand.slice(0, 3)}-${"89ab"[Math.floor(Math.random() * 4)]}${rand.slice(3, 6)}-${rand.slice(6, 18)}`;
}

// Runs commands through the host's line mode, one after another; `steps` is a list of
// functions (previous answers) -> {cmd, args}. Resolves with every answer.
export async function runCommands(dataDir, steps, extraArgs = []) {
  const child = spawn(hostPath, ["--data-dir", dataDir, ...extraArgs], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const answers = [];
  const waiting = new Map();
  lines.on("line", (line) => {
    let msg;
    try {
      msg = JSON.parse(line);
    } catch {
      return;
    }
    waiting.get(msg.id)?.(msg);
  });
  const timer = setTimeout(() => child.kill("SIGKILL"), 60_000);
  try {
    for (let i = 0; i < steps.length; i++) {
      const { cmd, args } = steps[i](answers);
      const answer = await new Promise((resolve) => {
        waiting.set(i + 1, resolve);
        child.stdin.write(JSON.stringify({ id: i + 1, cmd, args: args ?? {} }) + "\n");
      });
      if ("err" in answer) throw new Error(`${cmd} failed: ${answer.err}`);
      answers.push(answer.ok);
    }
  } finally {
    child.stdin.end();
    await new Promise((r) => (child.exitCode !== null ? r() : child.once("exit", r)));
    clearTimeout(timer);
  }
  return answers;
}

// Creates one block per entry ({date, content}) and answers their ids in order.
export async function seedBlocks(dataDir, entries) {
  const steps = [];
  entries.forEach((e, i) => {
    steps.push(() => ({ cmd: "create_block", args: { assignedDate: e.date } }));
    steps.push((answers) => ({
      cmd: "save_block_immediate",
      args: { blockId: answers[2 * i].blockId, content: e.content, version: uuid7(Date.now() + 60_000) },
    }));
  });
  const answers = await runCommands(dataDir, steps);
  return entries.map((_, i) => answers[2 * i].blockId);
}

export function sql(dataDir, query) {
  return execFileSync("sqlite3", ["-json", join(dataDir, "local.db"), query], { timeout: 20_000 }).toString().trim();
}

export function rows(dataDir, query) {
  const text = sql(dataDir, query);
  return text ? JSON.parse(text) : [];
}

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

// A work folder with the data folder, a browser profile and the stand-in opener.
export function workFolder() {
  const work = mkdtempSync(join(tmpdir(), "morvik-editor-"));
  const bin = join(work, "bin");
  mkdirSync(bin);
  const opened = join(work, "opened.txt");
  writeFileSync(join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  chmodSync(join(bin, "xdg-open"), 0o755);
  return {
    work,
    dataDir: join(work, "data"),
    bin,
    opened: () => (existsSync(opened) ? readFileSync(opened, "utf8").split("\n").filter(Boolean) : []),
    remove: () => rmSync(work, { recursive: true, force: true }),
  };
}

export async function startHost(folder, { auth = "allow", clockFile } = {}) {
  const args = ["--data-dir", folder.dataDir, "--auth", auth, "--serve", "0"];
  if (clockFile) args.push("--clock-file", clockFile);
  const child = spawn(hostPath, args, {
    stdio: ["ignore", "pipe", "inherit"],
    env: { ...process.env, PATH: `${folder.bin}${delimiter}${process.env.PATH ?? ""}` },
  });
  const url = await firstLine(child, 30_000);
  return {
    url,
    async stop() {
      if (child.exitCode !== null) return child.exitCode;
      child.kill("SIGTERM");
      return await new Promise((resolve) => {
        const timer = setTimeout(() => {
          child.kill("SIGKILL");
          resolve("killed");
        }, 20_000);
        child.once("exit", (code) => {
          clearTimeout(timer);
          resolve(code);
        });
      });
    },
  };
}

export async function launchBrowser(profile) {
  return chromium.launchPersistentContext(profile, {
    executablePath: findOnPath(["chromium", "chromium-browser"]),
    headless: true,
    timeout: 60_000,
    viewport: { width: 1100, height: 900 },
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
}

// Opens the page and collects its errors; `allowed` lists console error prefixes a test expects.
export async function openPage(context, url, allowed = []) {
  const page = await context.newPage();
  const problems = [];
  page.on("console", (m) => {
    if (m.type() === "error" && !allowed.some((p) => m.text().startsWith(p))) problems.push(m.text());
  });
  page.on("pageerror", (e) => problems.push(String(e)));
  await page.goto(url, { timeout: 30_000 });
  await page.locator(".block-card").first().waitFor({ timeout: 30_000 });
  return { page, problems };
}

export const card = (page, id) => page.locator(`.block-card[data-block-id="${id}"]`);

// Puts the caret `fromEnd` characters before the end of a block's text.
export async function caretFromEnd(page, id, fromEnd) {
  await card(page, id).locator(".cm-content").click();
  await page.keyboard.press("Control+End");
  for (let i = 0; i < fromEnd; i++) await page.keyboard.press("ArrowLeft");
}

// Ids go into the query text, so only well-formed ones are accepted.
export function safeId(id) {
  check(/^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/.test(id), `not an id: ${id}`);
  return id;
}

export function blockContent(dataDir, id) {
  safeId(id);
  const r = rows(dataDir, `SELECT content FROM blocks WHERE blockId = '${id}'`);
  return r.length ? r[0].content : null;
}
