// Browser tests of edits that must not lose code, of keys on focused controls and of the
// notices of failed vault and collection actions: the real front end in Debian's Chromium
// against the real back end (the headless host), with what reached local.db checked.
import { check, command, eventually, localToday, openPage, runCases, sql, withApp } from "../support/host.mjs";
import { blockContent, caretFromEnd, card, inlineRows, token, uuid7, withSeed } from "./editorHarness.mjs";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const SAVED_MS = 10_000;
const noProblems = (problems) => check(problems.length === 0, `the page reported errors: ${problems.join("; ")}`);
const skipDeleteConfirmation = (page) =>
  page.addInitScript(() => localStorage.setItem("qor-configuration-skip-delete-confirmation", "true"));
const focusInWidget = (page) => page.evaluate(() => !!document.activeElement?.closest(".inline-widget-container"));
const toastText = (page) => page.locator(".toast").textContent();

// The caret at the very start of a block's own text.
async function caretAtStart(page, id) {
  await card(page, id).locator(".block-editor-wrapper > .cm-editor > .cm-scroller > .cm-content > .cm-line").first().click();
  await page.keyboard.press("Control+Home");
}

const PY = "def greet():\n    return 'hi'";

async function mergeMovesInlineBlocks() {
  const entries = [{ content: "alpha" }, { content: "beta\n{0}\nafter", inline: [{ code: PY, language: "python" }] }];
  await withSeed(entries, {}, async ({ host, browser, seed: s }) => {
    const [alpha, beta] = s.ids;
    const [inlineId] = s.inlineIds[1];
    const { page, problems } = await openPage(browser, host, { before: skipDeleteConfirmation });
    const order = await page.locator(".block-card[data-block-id]").evaluateAll((els) => els.map((e) => e.dataset.blockId));
    check(order.indexOf(alpha) < order.indexOf(beta), `"alpha" is not above "beta": ${order}`);
    await caretAtStart(page, beta);
    await page.keyboard.press("Backspace");
    const merged = "alphabeta\n" + token(inlineId) + "\nafter";
    await eventually(() => blockContent(host.db, alpha) === merged, SAVED_MS, "the merged text in local.db");
    check(blockContent(host.db, beta) === null, "the merged block is still stored");
    const rows = inlineRows(host.db, alpha);
    check(rows.length === 1 && rows[0].blockId === inlineId && rows[0].content === PY && rows[0].language === "python",
      `the inline block did not move with its code: ${JSON.stringify(sql(host.db, "SELECT * FROM inline_blocks"))}`);
    const widget = card(page, alpha).locator(".inline-widget-container");
    await eventually(async () => (await widget.locator(".code-block-content").textContent())?.includes("return 'hi'"), SAVED_MS, "the code in the widget");
    check((await widget.locator(".language-selector").inputValue()) === "python", "the widget lost the language");

    // The store's replacement is not the user's edit: undo has nothing to take back.
    await page.keyboard.press("Control+z");
    // Time deliberately let pass, longer than a save takes: nothing may be stored.
    await page.waitForTimeout(2000);
    check(blockContent(host.db, alpha) === merged, `undo after the merge stored ${JSON.stringify(blockContent(host.db, alpha))}`);
    check((await card(page, alpha).locator(".block-editor-wrapper > .cm-editor > .cm-scroller > .cm-content").textContent()).startsWith("alphabeta"),
      "undo took back the merged text in the editor");
    check(inlineRows(host.db, alpha).length === 1, "undo deleted the inline block");
    noProblems(problems);
  });
}

async function tokenRemovalUndoable() {
  const entries = [{ content: "code\n{0}\nbelow", inline: [{ code: "print(1)", language: "python" }] }];
  await withSeed(entries, {}, async ({ host, browser, seed: s }) => {
    const [block] = s.ids;
    const [inlineId] = s.inlineIds[0];
    const { page, problems } = await openPage(browser, host);
    const widget = card(page, block).locator(".inline-widget-container");
    await eventually(async () => (await widget.locator(".code-block-content").textContent())?.includes("print(1)"), SAVED_MS, "the code shown");
    // Backspace on the line below the token takes the token's line.
    await caretFromEnd(page, block, "below".length);
    await page.keyboard.press("Backspace");
    await eventually(() => blockContent(host.db, block) === "code\nbelow", SAVED_MS, "the text without the token");
    check(inlineRows(host.db, block).length === 1, "the inline block was deleted while its removal can be undone");
    await page.keyboard.press("Control+z");
    await eventually(() => blockContent(host.db, block) === "code\n" + token(inlineId) + "\nbelow", SAVED_MS, "the token back in local.db");
    await eventually(async () => (await widget.locator(".code-block-content").textContent())?.includes("print(1)"), SAVED_MS, "the code back in its box");
    const rows = inlineRows(host.db, block);
    check(rows.length === 1 && rows[0].content === "print(1)" && rows[0].language === "python", `the inline block after undo: ${JSON.stringify(rows)}`);

    // Backspace at the start of the code box removes it the same way, and undo brings it back.
    await widget.locator(".code-block-content .cm-line").first().click();
    await page.keyboard.press("Control+Home");
    await page.keyboard.press("Backspace");
    await eventually(() => blockContent(host.db, block) === "code\nbelow", SAVED_MS, "the box removed from its start");
    check(inlineRows(host.db, block).length === 1, "the box's own Backspace deleted its code at once");
    await page.keyboard.press("Control+z");
    await eventually(async () => (await widget.locator(".code-block-content").textContent())?.includes("print(1)"), SAVED_MS, "the code back after the second undo");
    noProblems(problems);
  });
}

// Chromium's CPU throttling: the page runs `rate` times slower, as on a slow or busy machine,
// where the new code box is drawn well after the next keys come.
async function slowDown(page, rate) {
  if (rate <= 1) return;
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Emulation.setCPUThrottlingRate", { rate });
}

async function backticksInPlaceholder(rate) {
  const dataDir = join(mkdtempSync(join(tmpdir(), "morvik-editing-")), "data");
  try {
    await withApp({ host: { dataDir } }, async ({ host, browser }) => {
      const { page, problems } = await openPage(browser, host);
      await slowDown(page, rate);
      await card(page, "__placeholder__").locator(".cm-content").click();
      // Typed on at a steady pace: the conversion into a stored block runs meanwhile and must
      // not take the focus back into the note, nor lose or misplace a key.
      await page.keyboard.type("```");
      // A person's pause before typing on: time deliberately let pass.
      await page.waitForTimeout(150);
      await page.keyboard.type("let y = 2;", { delay: 80 });
      await eventually(() => focusInWidget(page), SAVED_MS, "the focus in the new inline editor");
      const stored = await eventually(() => {
        const rows = sql(host.db, "SELECT blockId, content, assignedDate FROM blocks");
        return rows.length === 1 && /^```[0-9a-f-]{36}```\n$/.test(rows[0].content) ? rows[0] : null;
      }, SAVED_MS, "the block with only the token").catch((e) => {
        throw new Error(`${e.message}; stored ${JSON.stringify(sql(host.db, "SELECT content FROM blocks"))}`);
      });
      check(stored.assignedDate === localToday(), `the block's date ${stored.assignedDate}`);
      const inlineId = stored.content.slice(3, 39);
      await eventually(() => {
        const rows = inlineRows(host.db, stored.blockId);
        return rows.length === 1 && rows[0].blockId === inlineId && rows[0].content === "let y = 2;";
      }, SAVED_MS, "the code in the inline block").catch((e) => {
        throw new Error(`${e.message}; stored ${JSON.stringify(inlineRows(host.db, stored.blockId))}`);
      });
      noProblems(problems);
    });
  } finally {
    rmSync(join(dataDir, ".."), { recursive: true, force: true });
  }
}

// In a stored block on a slow machine: the box's record is made before it is drawn, and the
// code typed right after the backticks goes into it.
async function backticksInStoredBlockOnASlowMachine() {
  await withSeed([{ content: "notes" }], {}, async ({ host, browser, seed: s }) => {
    const [block] = s.ids;
    const { page, problems } = await openPage(browser, host);
    await slowDown(page, 6);
    await caretFromEnd(page, block);
    await page.keyboard.press("Enter");
    await page.keyboard.type("```x = 1");
    await eventually(() => focusInWidget(page), SAVED_MS, "the focus in the new inline editor");
    await eventually(() => {
      const rows = inlineRows(host.db, block);
      return rows.length === 1 && rows[0].content === "x = 1" && /^notes\n```[0-9a-f-]{36}```\n$/.test(blockContent(host.db, block));
    }, SAVED_MS, "the code in its box and the note without it").catch((e) => {
      throw new Error(`${e.message}; stored ${JSON.stringify(blockContent(host.db, block))}, ${JSON.stringify(inlineRows(host.db, block))}`);
    });
    noProblems(problems);
  });
}

// [typed into an empty block, stored text]
const typedBoxes = [
  ["- [ ] buy stamps", "[ ] buy stamps"],
  ["[ ] post letter", "[ ] post letter"],
  ["- [] call", "[ ] call"],
  ["* [x] paid", "[x] paid"],
  ["  + [ ] nested", "  [ ] nested"],
];

async function typedCheckboxes() {
  await withSeed(typedBoxes.map(() => ({ content: "x" })), {}, async ({ host, browser, seed: s }) => {
    const { page, problems } = await openPage(browser, host);
    for (let i = 0; i < typedBoxes.length; i++) {
      await caretFromEnd(page, s.ids[i]);
      await page.keyboard.press("Backspace");
      await page.keyboard.type(typedBoxes[i][0]);
    }
    const failures = [];
    await eventually(() => {
      failures.length = 0;
      typedBoxes.forEach(([typed, expected], i) => {
        const stored = blockContent(host.db, s.ids[i]);
        if (stored !== expected) failures.push(`${typed}: ${JSON.stringify(stored)} != ${JSON.stringify(expected)}`);
      });
      return failures.length === 0;
    }, SAVED_MS, "the typed boxes").catch(() => {
      throw new Error(failures.join("\n"));
    });
    noProblems(problems);
  });
}

const longCode = Array.from({ length: 80 }, (_, i) => `line ${i + 1}`).join("\n");

async function caretFollowInsideCode() {
  const entries = [{ content: "top\n{0}\nend", inline: [{ code: longCode, language: "javascript" }] }];
  await withSeed(entries, {}, async ({ host, browser, seed: s }) => {
    const [block] = s.ids;
    const { page, problems } = await openPage(browser, host);
    const widget = card(page, block).locator(".inline-widget-container");
    await widget.getByRole("button", { name: "더보기" }).click();
    await widget.getByRole("button", { name: "접기" }).waitFor();
    await widget.locator(".code-block-content .cm-line").first().click();
    const caret = () =>
      page.evaluate(() => {
        const sel = window.getSelection();
        const line = sel?.anchorNode?.parentElement?.closest(".cm-line");
        const r = line?.getBoundingClientRect();
        return { scrollY: window.scrollY, top: r?.top ?? -1, height: window.innerHeight, text: line?.textContent ?? "" };
      });
    // Down through the code, line by line: the caret never leaves the window and the page
    // never jumps back towards the block's own text.
    let last = await caret();
    for (let i = 1; i < 43; i++) {
      await page.keyboard.press("ArrowDown");
      // A person's pace, and at the end time deliberately let pass: a jump back would come late.
      await page.waitForTimeout(i > 36 ? 400 : 40);
      const now = await caret();
      if (i > 36) {
        check(now.top >= 0 && now.top <= now.height, `on ${now.text} the caret is outside the window: ${JSON.stringify(now)}`);
        check(now.scrollY >= last.scrollY - 5, `ArrowDown on ${now.text} scrolled the page from ${last.scrollY} to ${now.scrollY}`);
      }
      last = now;
    }
    const after = last;
    check(await focusInWidget(page), "ArrowDown left the code");
    check(after.text === "line 43", `the caret is on ${JSON.stringify(after.text)}`);
    noProblems(problems);
  });
}

async function enterOnControls() {
  const entries = [
    { content: "[ ] task" },
    { content: "code\n{0}\nend", inline: [{ code: Array.from({ length: 20 }, (_, i) => `l${i}`).join("\n"), language: "javascript" }] },
  ];
  await withSeed(entries, {}, async ({ host, browser, seed: s }) => {
    const [task, code] = s.ids;
    const [inlineId] = s.inlineIds[1];
    const codeText = "code\n" + token(inlineId) + "\nend";
    const { page, problems } = await openPage(browser, host);
    const box = card(page, task).locator(".cm-todo-checkbox-container");
    await box.focus();
    await page.keyboard.press("Enter");
    await eventually(() => blockContent(host.db, task) === "[x] task", SAVED_MS, "the box checked by Enter");
    check((await box.getAttribute("aria-checked")) === "true", "the box is not drawn checked");

    const widget = card(page, code).locator(".inline-widget-container");
    await widget.getByRole("button", { name: "더보기" }).focus();
    await page.keyboard.press("Enter");
    await widget.getByRole("button", { name: "접기" }).waitFor({ timeout: 5000 });
    await widget.locator(".language-selector").focus();
    await page.keyboard.press("Enter");
    // Time deliberately let pass, longer than a save takes: nothing may be stored.
    await page.waitForTimeout(1500);
    check(blockContent(host.db, code) === codeText, `Enter on the code box's controls edited the block: ${JSON.stringify(blockContent(host.db, code))}`);
    check((await widget.locator(".code-block-content").textContent()).startsWith("l0l1"), "Enter on a control edited the code");
    noProblems(problems);
  });
}

async function arrowUpInWrappedLine() {
  const words = Array.from({ length: 60 }, (_, i) => `word${i}`).join(" ");
  const entries = [{ content: "{0}\n" + words, inline: [{ code: "x = 1", language: "python" }] }];
  await withSeed(entries, {}, async ({ host, browser, seed: s }) => {
    const [block] = s.ids;
    const { page, problems } = await openPage(browser, host);
    const lines = await card(page, block).locator(".block-editor-wrapper .cm-content > .cm-line").last().evaluate((e) => Math.round(e.getBoundingClientRect().height / parseFloat(getComputedStyle(e).lineHeight)));
    check(lines >= 3, `the paragraph wraps into ${lines} rows only`);
    await caretFromEnd(page, block);
    // The caret's offset within its line, from the page's selection.
    const column = () =>
      page.evaluate(() => {
        const sel = window.getSelection();
        const line = sel?.anchorNode?.parentElement?.closest(".cm-line");
        if (!line || !sel) return -1;
        const r = document.createRange();
        r.setStart(line, 0);
        r.setEnd(sel.anchorNode, sel.anchorOffset);
        return r.toString().length;
      });
    const start = await column();
    await page.keyboard.press("ArrowUp");
    // Time deliberately let pass: a wrong jump into the code would come from a timer.
    await page.waitForTimeout(200);
    check(!(await focusInWidget(page)), "ArrowUp on the last row jumped into the code");
    const next = await column();
    check(next >= 0 && next < start && start - next < words.length / 2, `the caret did not move up a row (${start} -> ${next})`);
    // From the first row it goes on into the code.
    for (let i = 0; i < lines + 2 && !(await focusInWidget(page)); i++) {
      await page.keyboard.press("ArrowUp");
      // A person's pace between keys; the loop ends on the focus, and its end is checked below.
      await page.waitForTimeout(100);
    }
    await eventually(() => focusInWidget(page), 3000, "the caret in the code from the first row");
    noProblems(problems);
  });
}

async function findWithDialogAndHints() {
  await withSeed([{ content: "findable text" }], {}, async ({ host, browser }) => {
    const { page, problems } = await openPage(browser, host);
    await page.getByRole("button", { name: "Open settings" }).click();
    const dialog = page.getByRole("dialog", { name: "Settings" });
    await dialog.waitFor();
    await dialog.getByRole("button", { name: "Close settings" }).focus();
    await page.keyboard.press("Control+f");
    // Time deliberately let pass: no find bar may open.
    await page.waitForTimeout(300);
    check(!(await page.locator(".find-bar").isVisible()), "Mod-F opened the find bar under the dialog");
    check(await page.evaluate(() => !!document.activeElement?.closest('[role="dialog"]')), "Mod-F took the focus from the dialog");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "hidden" });
    await page.keyboard.press("Control+f");
    await page.locator(".find-bar").waitFor();
    // This platform's keys, on every hint.
    check((await page.getByRole("button", { name: "Next (Ctrl+G)" }).count()) === 1, "the next button's hint");
    check((await page.getByRole("button", { name: "Previous (Shift+Ctrl+G)" }).count()) === 1, "the previous button's hint");
    const hints = await page.locator(".hint").allTextContents();
    check(hints.length > 0 && hints.every((h) => h === "Ctrl+↵"), `the new-block hints ${JSON.stringify(hints)}`);
    const texts = await page.evaluate(() => document.body.innerText + [...document.querySelectorAll("[title],[aria-label]")].map((e) => e.title + e.getAttribute("aria-label")).join(" "));
    check(!texts.includes("⌘"), "a hint shows the macOS key");
    noProblems(problems);
  });
}

// Locks the block through its card's menu while the vault is closed.
async function lockFromMenu(page, id) {
  await card(page, id).hover();
  await card(page, id).getByRole("button", { name: "Vault · collections" }).click();
  await page.getByRole("menuitemcheckbox", { name: "Vault" }).click();
}

async function openWithoutAgent() {
  await withSeed([{ content: "secret" }, { content: "plain" }], { host: { auth: "no-agent" } }, async ({ host, browser, seed: s }) => {
    const [secret] = s.ids;
    const { page, problems } = await openPage(browser, host);
    await lockFromMenu(page, secret);
    await eventually(() => sql(host.db, "SELECT isLocked FROM blocks WHERE blockId = ?", secret)[0]?.isLocked === 1, SAVED_MS, "the block locked");
    await page.keyboard.press("Escape");
    await card(page, secret).locator(".locked-placeholder").waitFor();
    await page.keyboard.press("Escape");
    await card(page, secret).getByRole("button", { name: "Open" }).click();
    await eventually(async () => (await toastText(page)) === "No authentication agent is running, so the system cannot ask for your password.",
      SAVED_MS, "the back end's sentence as a notice");
    check((await card(page, secret).locator(".locked-placeholder").count()) === 1, "the block opened without authentication");
    noProblems(problems);
  });
}

async function lockWithoutKeyring() {
  await withSeed([{ content: "secret" }, { content: "plain" }], { host: { noKeyring: true } }, async ({ host, browser, seed: s }) => {
    const [secret] = s.ids;
    const { page, problems } = await openPage(browser, host);
    await lockFromMenu(page, secret);
    await eventually(async () => /^Couldn't lock the block: .*no keyring service is available/.test((await toastText(page)) ?? ""),
      SAVED_MS, "the lock failure with its reason");
    check(sql(host.db, "SELECT isLocked FROM blocks WHERE blockId = ?", secret)[0]?.isLocked === 0, "the block is stored locked");
    // The console error of the failed command is expected here.
    check(problems.every((p) => p.includes("Failed to lock block")), `the page reported errors: ${problems.join("; ")}`);
  });
}

async function collectionCreateFailure() {
  await withSeed([{ content: "filed" }, { content: "other" }], {}, async ({ host, browser, seed: s }) => {
    const [filed] = s.ids;
    const { page, problems } = await openPage(browser, host);
    await card(page, filed).hover();
    await card(page, filed).getByRole("button", { name: "Vault · collections" }).click();
    const menu = page.getByRole("menu");
    await menu.getByRole("menuitem", { name: "New collection" }).click();
    const input = menu.getByPlaceholder("Collection name");
    await input.fill("Errands");
    // The block goes away behind the page's back: filing it into the new collection fails.
    await command(page, "delete_block", { blockId: filed });
    await input.press("Enter");
    await eventually(async () => (await toastText(page)) === "Couldn't save the collection", SAVED_MS, "the save-failed notice");
    check((await input.inputValue()) === "Errands", "the form was cleared");
    check(sql(host.db, "SELECT name FROM collections WHERE name = 'Errands'").length === 1, "the new collection is not stored");
    check(problems.every((p) => p.includes("Failed to create collection")), `the page reported errors: ${problems.join("; ")}`);
  });
}

await runCases([
  ["a merge moves inline blocks with their code and language; undo keeps the merge", mergeMovesInlineBlocks],
  ["a removed token comes back by undo with its code", tokenRemovalUndoable],
  ["three backticks in the today placeholder focus the new code box", () => backticksInPlaceholder(1)],
  ["three backticks in the today placeholder on a slow machine keep every key in the box", () => backticksInPlaceholder(6)],
  ["code typed right after three backticks in a stored block on a slow machine", backticksInStoredBlockOnASlowMachine],
  ["typed checkboxes with closed brackets", typedCheckboxes],
  ["the caret inside a long code box stays in the window", caretFollowInsideCode],
  ["Enter on a checkbox, the more button and the language selector", enterOnControls],
  ["ArrowUp moves within a wrapped line before entering code", arrowUpInWrappedLine],
  ["Mod-F with a dialog open, and this platform's key hints", findWithDialogAndHints],
  ["Open without an authentication agent says why", openWithoutAgent],
  ["locking without a keyring says why", lockWithoutKeyring],
  ["a collection made from the card menu that cannot take the block", collectionCreateFailure],
]);
