// What the find, settings and sync tests share: blocks made through the page's bridge before a
// reload (locked ones included), the find bar's parts, the settings dialog and recorded links.
import { execFileSync, spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { check, command, localToday, timelineComplete } from "../support/host.mjs";

const hostPath = process.env.MORVIK_TEST_HOST;

// A UUID v7 text for `ms`: newer than the version of a block made just before.
export function uuid7(ms) {
  const hex = ms.toString(16).padStart(12, "0");
  const r = Array.from({ length: 19 }, () => Math.floor(Math.random() * 16).toString(16)).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-7${r.slice(0, 3)}-a${r.slice(3, 6)}-${r.slice(6, 18)}`;
}

// Makes today's blocks from {content, title?, locked?} in order; answers their ids. Locked
// blocks need a host whose vault prompt allows.
export async function makeBlocks(page, entries) {
  const ids = [];
  if (entries.some((e) => e.locked)) await command(page, "vault_unlock", { reason: "test" });
  for (const e of entries) {
    const made = await command(page, "create_block", { assignedDate: localToday(), collectionId: e.locked ? "vault" : null });
    await command(page, "save_block_immediate", { blockId: made.blockId, content: e.content, version: uuid7(Date.now() + 1) });
    if (e.title) await command(page, "set_block_title", { blockId: made.blockId, title: e.title });
    ids.push(made.blockId);
  }
  if (entries.some((e) => e.locked)) await command(page, "vault_lock");
  await page.reload();
  await timelineComplete(page);
  await page.locator(`[data-block-id="${ids[0]}"]`).waitFor();
  return ids;
}

export const findBar = (page) => ({
  input: page.getByRole("textbox", { name: "Find" }),
  count: page.locator(".find-count"),
  // This platform's keys (Linux).
  previous: page.getByRole("button", { name: "Previous (Shift+Ctrl+G)" }),
  next: page.getByRole("button", { name: "Next (Ctrl+G)" }),
  close: page.getByRole("button", { name: "Close (Esc)" }),
});

// Every mark on the page in document order: {block, text, current, title}.
export function marks(page) {
  return page.locator(".cm-find-match").evaluateAll((els) =>
    els.map((e) => ({
      block: e.closest("[data-block-id]")?.getAttribute("data-block-id"),
      text: e.textContent,
      current: e.classList.contains("cm-find-current"),
      title: e.tagName === "MARK",
    })),
  );
}

export async function openSettings(page) {
  await page.getByRole("button", { name: "Open settings" }).click();
  const dialog = page.getByRole("dialog", { name: "Settings" });
  await dialog.waitFor();
  return dialog;
}

export const storage = (page, key) => page.evaluate((k) => localStorage.getItem(k), key);

// Our sync server on a free port of 127.0.0.1 with its own SQLite store; it is built beside
// the test host.
export async function startSyncServer() {
  check(hostPath, "MORVIK_TEST_HOST is not set");
  const work = mkdtempSync(join(tmpdir(), "morvik-sync-server-"));
  const built = [join(dirname(hostPath), "server", "morvik-sync-server"), join(dirname(hostPath), "morvik-sync-server")];
  const child = spawn(built.find((p) => existsSync(p)) ?? built[0], ["--listen", "127.0.0.1:0", "--store", `sqlite:${join(work, "sync.db")}`], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the sync server printed no address in time")), 30_000);
    child.once("exit", (code) => reject(new Error(`the sync server ended early with ${code}`)));
    createInterface({ input: child.stdout }).once("line", (line) => {
      clearTimeout(timer);
      resolve(line.replace(/^listening on /, "").trim());
    });
  });
  check(/^http:\/\/127\.0\.0\.1:\d+$/.test(url), `unexpected sync server address ${url}`);
  return {
    url,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const ended = new Promise((r) => child.once("exit", r));
        child.kill("SIGTERM");
        const killer = setTimeout(() => child.kill("SIGKILL"), 10_000);
        await ended;
        clearTimeout(killer);
      }
      rmSync(work, { recursive: true, force: true });
    },
  };
}

// The text a QR image of the page holds: its data: URI's SVG drawn by rsvg-convert, read by
// zbarimg.
export function decodeQr(dataUri) {
  const prefix = "data:image/svg+xml;charset=utf-8,";
  check(dataUri.startsWith(prefix), `the QR image is not an SVG data address: ${dataUri.slice(0, 40)}`);
  const dir = mkdtempSync(join(tmpdir(), "morvik-qr-"));
  try {
    writeFileSync(join(dir, "qr.svg"), decodeURIComponent(dataUri.slice(prefix.length)));
    execFileSync("rsvg-convert", ["-w", "480", "-b", "white", "-o", join(dir, "qr.png"), join(dir, "qr.svg")], { timeout: 20_000 });
    return execFileSync("zbarimg", ["--raw", "-q", join(dir, "qr.png")], { timeout: 20_000 }).toString().trim();
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// A release endpoint on 127.0.0.1: serves `files` (path -> {status, body}), which the test
// may change between requests.
export async function startReleaseServer(files) {
  const server = createServer((req, res) => {
    const file = files[new URL(req.url, "http://127.0.0.1").pathname];
    res.writeHead(file?.status ?? 404, { "content-type": "application/octet-stream" });
    res.end(file?.body ?? "");
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  return { base, stop: () => new Promise((resolve) => server.close(resolve)) };
}

// A well-formed release key that signed nothing the test serves.
export function unrelatedPublicKey() {
  const key = Buffer.concat([Buffer.from("Ed"), randomBytes(8), randomBytes(32)]).toString("base64");
  return Buffer.from(`untrusted comment: test key\n${key}\n`).toString("base64");
}
