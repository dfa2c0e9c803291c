// What the editor's browser tests add to the shared host and browser pieces: blocks seeded
// through the host's line mode before the page opens, a stand-in `xdg-open` that records the
// links the shell's opener hands it, and caret placement in a block.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { check, seedOlderBlocks, sql, withApp } from "../support/host.mjs";

const hostPath = process.env.MORVIK_TEST_HOST;

// A UUID v7 text for the given time; a seeded save must be newer than the block it saves and older than the edits the page makes later.
export function uuid7(ms = Date.now()) {
  const hex = ms.toString(16).padStart(12, "0");
  const r = Array.from({ length: 19 }, () => Math.floor(Math.random() * 16).toString(16)).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-7${r.slice(0, 3)}-a${r.slice(3, 6)}-${r.slice(6, 18)}`;
}

// Runs commands through the host's line mode one after another; each step maps the answers so
// far to {cmd, args}. Resolves with every answer.
export async function runCommands(dataDir, steps) {
  check(hostPath, "MORVIK_TEST_HOST is not set");
  const child = spawn(hostPath, ["--data-dir", dataDir], { stdio: ["pipe", "pipe", "inherit"] });
  const waiting = new Map();
  createInterface({ input: child.stdout }).on("line", (line) => {
    try {
      const msg = JSON.parse(line);
      waiting.get(msg.id)?.(msg);
    } catch {
      // Not an answer line.
    }
  });
  const killer = setTimeout(() => child.kill("SIGKILL"), 60_000);
  let ended = null;
  child.once("exit", () => {
    ended = new Error("the host ended before answering");
    for (const w of waiting.values()) w({ err: ended.message });
  });
  let nextId = 1;
  const send = (cmd, args) =>
    new Promise((resolve) => {
      if (ended) return resolve({ err: ended.message });
      const id = nextId++;
      waiting.set(id, resolve);
      child.stdin.write(JSON.stringify({ id, cmd, args: args ?? {} }) + "\n");
    });
  const answers = [];
  try {
    for (const step of steps) {
      const { cmd, args } = step(answers);
      let answer = await send(cmd, args);
      // The first commands may come before the start-up task has opened the database.
      for (let tries = 0; tries < 50 && String(answer.err ?? "").startsWith("App is still starting"); tries++) {
        await new Promise((r) => setTimeout(r, 100));
        answer = await send(cmd, args);
      }
      if ("err" in answer) throw new Error(`${cmd} failed: ${answer.err}`);
      answers.push(answer.ok);
    }
  } finally {
    child.stdin.end();
    await new Promise((r) => (child.exitCode !== null ? r() : child.once("exit", r)));
    clearTimeout(killer);
  }
  return answers;
}

// Creates one block per entry ({date, content}) in a new data folder; answers the folder and
// the block ids in order.
export async function seededData(entries) {
  const dataDir = join(mkdtempSync(join(tmpdir(), "morvik-seed-")), "data");
  const steps = [];
  entries.forEach((e, i) => {
    steps.push(() => ({ cmd: "create_block", args: { assignedDate: e.date } }));
    steps.push((answers) => ({
      cmd: "save_block_immediate",
      args: { blockId: answers[2 * i].blockId, content: e.content, version: uuid7(Date.now() + 1) },
    }));
  });
  const answers = await runCommands(dataDir, steps);
  return { dataDir, ids: entries.map((_, i) => answers[2 * i].blockId), remove: () => rmSync(join(dataDir, ".."), { recursive: true, force: true }) };
}

export const token = (id) => "```" + id + "```";

// Blocks ({content, date?, inline: [{code, language}]}, a token per inline block where the
// content says "{0}", "{1}"...), made through the host's line mode, on 2026-12-01 unless
// dated; with `olderBlocks`, that many seeded older blocks below them. Answers the folder,
// the block ids and the inline ids per block.
async function seedWithCode(entries, olderBlocks = 0) {
  const dataDir = join(mkdtempSync(join(tmpdir(), "morvik-editing-")), "data");
  const inlineIds = entries.map((e) => (e.inline ?? []).map((_, k) => uuid7(Date.now() - 1000 + k)));
  const steps = [];
  const blockAt = [];
  entries.forEach((e, i) => {
    blockAt.push(steps.length);
    steps.push(() => ({ cmd: "create_block", args: { assignedDate: e.date ?? "2026-12-01" } }));
    const at = blockAt[i];
    const text = e.content.replace(/\{(\d+)\}/g, (_, k) => token(inlineIds[i][Number(k)]));
    steps.push((a) => ({ cmd: "save_block_immediate", args: { blockId: a[at].blockId, content: text, version: uuid7(Date.now() + 1) } }));
    (e.inline ?? []).forEach((code, k) => {
      const id = inlineIds[i][k];
      steps.push((a) => ({ cmd: "create_inline_block_with_parent", args: { blockId: id, parentBlockId: a[at].blockId, language: code.language } }));
      steps.push(() => ({ cmd: "update_inline_block_content", args: { blockId: id, content: code.code, beforeContent: null } }));
    });
  });
  // A folder with only seeded blocks still needs its database made by the host.
  if (steps.length === 0) steps.push(() => ({ cmd: "load_all_blocks", args: {} }));
  const answers = await runCommands(dataDir, steps);
  if (olderBlocks > 0) seedOlderBlocks(join(dataDir, "local.db"), olderBlocks);
  return {
    dataDir,
    ids: blockAt.map((at) => answers[at].blockId),
    inlineIds,
    remove: () => rmSync(join(dataDir, ".."), { recursive: true, force: true }),
  };
}

// A host and a browser on the seeded blocks (options: host, browser, olderBlocks); `fn` gets
// them with the seed.
export async function withSeed(entries, options, fn) {
  const s = await seedWithCode(entries, options.olderBlocks);
  try {
    await withApp({ host: { dataDir: s.dataDir, ...options.host }, browser: options.browser }, (app) => fn({ ...app, seed: s }));
  } finally {
    s.remove();
  }
}

export const card = (page, id) => page.locator(`.block-card[data-block-id="${id}"]`);

// Puts the caret `fromEnd` characters before the end of a block's text.
export async function caretFromEnd(page, id, fromEnd = 0) {
  // A line of the block's own editor (inline code editors sit inside it).
  await card(page, id).locator(".block-editor-wrapper > .cm-editor > .cm-scroller > .cm-content > .cm-line").last().click();
  await page.keyboard.press("Control+End");
  for (let i = 0; i < fromEnd; i++) await page.keyboard.press("ArrowLeft");
}

export function blockContent(db, id) {
  const r = sql(db, "SELECT content FROM blocks WHERE blockId = ?", id);
  return r.length ? r[0].content : null;
}

export function inlineRows(db, parentId) {
  return sql(db, "SELECT blockId, content, language FROM inline_blocks WHERE parentBlockId = ?", parentId);
}
