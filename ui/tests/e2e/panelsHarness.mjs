// What the find, settings and sync tests share: blocks made through the page's bridge before a
// reload (locked ones included), the find bar's parts, the settings dialog and recorded links.
import { existsSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { delimiter, join } from "node:path";
import { command, localToday } from "../support/host.mjs";

// A UUID v7 text for `ms`: newer than the version of a block made just before.
function uuid7(ms) {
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
  await page.locator("main.timeline-column").waitFor();
  await page.locator(`[data-block-id="${ids[0]}"]`).waitFor();
  return ids;
}

export const findBar = (page) => ({
  input: page.getByRole("textbox", { name: "Find" }),
  count: page.locator(".find-count"),
  previous: page.getByRole("button", { name: "Previous (⇧⌘G)" }),
  next: page.getByRole("button", { name: "Next (⌘G)" }),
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

// Puts a stand-in `xdg-open` first on PATH (hosts started afterwards inherit it); answers the
// links the shell has handed it so far.
export function recordOpenedLinks() {
  const dir = mkdtempSync(join(tmpdir(), "morvik-links-"));
  const log = join(dir, "opened.txt");
  writeFileSync(join(dir, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`, { mode: 0o755 });
  process.env.PATH = `${dir}${delimiter}${process.env.PATH ?? ""}`;
  return () => (existsSync(log) ? readFileSync(log, "utf8").split("\n").filter(Boolean) : []);
}

export async function openSettings(page) {
  await page.getByRole("button", { name: "Open settings" }).click();
  const dialog = page.getByRole("dialog", { name: "Settings" });
  await dialog.waitFor();
  return dialog;
}

export const storage = (page, key) => page.evaluate((k) => localStorage.getItem(k), key);
