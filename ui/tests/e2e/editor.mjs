// Browser tests of the block editor and the block cards: the real front end in Debian's
// Chromium against the real back end served by the headless host. Each case starts its own
// host and browser (tests/support/host.mjs) and checks what reached local.db.
import { check, eventually, openPage, recordOpenedLinks, runCases, screenshot, sql, timelineComplete, withApp } from "../support/host.mjs";
import { blockContent, caretFromEnd, card, inlineRows, seededData } from "./editorHarness.mjs";

const opened = recordOpenedLinks();
const DAY = "2026-12-01";
const SAVED_MS = 10_000;

// [name, text with ^ at the caret, keys, the stored text afterwards with | where the caret was]
const keyCases = [
  ["Enter continues a bullet", "- a^", ["Enter"], "- a\n- |"],
  ["Enter moves the rest into the new item", "- ab^ cd", ["Enter"], "- ab\n- |cd"],
  ["Enter on an empty item ends the list", "- a\n- ^", ["Enter"], "- a\n|"],
  ["Enter on an empty indented item outdents it", "  - ^", ["Enter"], "- |"],
  ["Enter continues a checkbox unchecked", "[x] done^", ["Enter"], "[x] done\n[ ] |"],
  ["Enter inserts and renumbers", "1. a^\n2. b", ["Enter"], "1. a\n2. |\n3. b"],
  ["Enter under a paragraph is a plain new line", "text\n3. x^", ["Enter"], "text\n3. x\n|"],
  ["Tab makes a deeper first item", "1. a\n2. b^\n3. c", ["Tab"], "1. a\n  1. b|\n2. c"],
  ["Shift-Tab gives the number back", "1. a\n  1. b^\n2. c", ["Shift+Tab"], "1. a\n2. b|\n3. c"],
  ["Tab indents other lines by two spaces", "plain^", ["Tab"], "  plain|"],
  ["Backspace after a box removes it", "  [ ] ^", ["Backspace"], "  |"],
  ["Delete before a box removes it and a space", "^[x] a", ["Delete"], "|a"],
  ["a typed list checkbox becomes bare", "* [ ]^", ["Space"], "[ ] |"],
  ["a second space after a box changes nothing", "[ ] ^", ["Space"], "[ ] |"],
  ["Control-Left goes to the item's text first", "- item^", ["Control+ArrowLeft"], "- |item"],
  ["Control-Left twice goes to the line start", "- item^", ["Control+ArrowLeft", "Control+ArrowLeft"], "|- item"],
];

async function keyTable() {
  const seed = await seededData(keyCases.map(([, before]) => ({ date: DAY, content: before.replace("^", "") })));
  try {
    await withApp({ host: { dataDir: seed.dataDir } }, async ({ host, browser }) => {
      const { page, problems } = await openPage(browser, host);
      for (let i = 0; i < keyCases.length; i++) {
        const [, before, keys] = keyCases[i];
        const id = seed.ids[i];
        await caretFromEnd(page, id, before.length - 1 - before.indexOf("^"));
        for (const key of keys) await page.keyboard.press(key);
        await page.keyboard.type("|");
      }
      const failures = [];
      await eventually(
        () => {
          failures.length = 0;
          keyCases.forEach(([name, , , expected], i) => {
            const stored = blockContent(host.db, seed.ids[i]);
            if (stored !== expected) failures.push(`${name}: ${JSON.stringify(stored)} != ${JSON.stringify(expected)}`);
          });
          return failures.length === 0;
        },
        SAVED_MS,
        "the edited texts in local.db",
      ).catch(() => {
        throw new Error(failures.join("\n"));
      });
      check(problems.length === 0, `the page reported errors: ${problems.join("; ")}`);
    });
  } finally {
    seed.remove();
  }
}

async function checkboxesAndLinks() {
  const seed = await seededData([
    { date: DAY, content: "[ ] task" },
    { date: DAY, content: "[]\tempty box" },
    { date: DAY, content: "[ ]x not a box" },
    { date: DAY, content: "[x] done" },
    { date: DAY, content: "see (https://example.com/a?b=1) there" },
  ]);
  try {
    await withApp({ host: { dataDir: seed.dataDir } }, async ({ host, browser }) => {
      const { page, problems } = await openPage(browser, host);
      const boxes = (i) => card(page, seed.ids[i]).locator(".cm-todo-checkbox-container");
      check((await boxes(0).getAttribute("aria-checked")) === "false", "an open box is drawn unchecked");
      check((await boxes(2).count()) === 0, "a box without white space after it is not a checkbox item");
      await boxes(0).click();
      await boxes(1).click();
      await boxes(3).click();
      await eventually(() => blockContent(host.db, seed.ids[0]) === "[x] task", SAVED_MS, "the checked box saved");
      // The empty box is checked too, and a space goes between the box and the tab.
      await eventually(() => blockContent(host.db, seed.ids[1]) === "[x] \tempty box", SAVED_MS, "the empty box checked");
      await eventually(() => blockContent(host.db, seed.ids[3]) === "[ ] done", SAVED_MS, "the unchecked box saved");
      check((await boxes(0).getAttribute("aria-checked")) === "true", "the clicked box is drawn checked");
      await screenshot(page, "editor-checkboxes-light");

      const link = card(page, seed.ids[4]).locator(".cm-url");
      check((await link.textContent()) === "https://example.com/a?b=1", "the address ends before the parenthesis");
      await link.click();
      await eventually(() => opened().includes("https://example.com/a?b=1"), SAVED_MS, "the link at the shell's opener");
      check(blockContent(host.db, seed.ids[4]) === "see (https://example.com/a?b=1) there", "clicking a link edits nothing");
      check(problems.length === 0, `the page reported errors: ${problems.join("; ")}`);
    });
  } finally {
    seed.remove();
  }
}

async function inlineCode() {
  const seed = await seededData([
    { date: DAY, content: "code below" },
    { date: "2026-11-30", content: "other" },
  ]);
  try {
    await withApp({ host: { dataDir: seed.dataDir, auth: "allow" } }, async ({ host, browser }) => {
      const { page, problems } = await openPage(browser, host);
      const [parent] = seed.ids;
      await caretFromEnd(page, parent);
      await page.keyboard.press("Enter");
      await page.keyboard.type("```");
      const widget = card(page, parent).locator(".inline-widget-container");
      await widget.waitFor({ timeout: 10_000 });
      const inlineId = await widget.getAttribute("data-block-id");
      // The new block's own editor takes the focus once its record is loaded.
      await eventually(
        () => page.evaluate(() => !!document.activeElement?.closest(".inline-widget-container")),
        SAVED_MS,
        "the focus in the new inline editor",
      );
      await page.keyboard.type("let x = 1;");
      await eventually(
        () => {
          const r = inlineRows(host.db, parent);
          return r.length === 1 && r[0].blockId === inlineId && r[0].content === "let x = 1;" && r[0].language === "javascript";
        },
        SAVED_MS,
        "the inline block's text in local.db",
      );
      await eventually(() => blockContent(host.db, parent) === "code below\n```" + inlineId + "```\n", SAVED_MS, "the token in the block");

      await widget.locator(".language-selector").selectOption("python");
      await eventually(() => inlineRows(host.db, parent)[0]?.language === "python", SAVED_MS, "the language saved");
      // The python mode is its own chunk: it must have loaded and highlighted the text.
      await eventually(async () => (await widget.locator(".code-block-content span[class]").count()) > 0, SAVED_MS, "python highlighting");

      // Locking the block and then the vault blanks the text in the page; the code must stay.
      await card(page, parent).hover();
      await card(page, parent).getByRole("button", { name: "Vault · collections" }).click();
      await page.getByRole("menuitemcheckbox", { name: "Vault" }).click();
      await eventually(() => sql(host.db, "SELECT isLocked FROM blocks WHERE blockId = ?", parent)[0]?.isLocked === 1, SAVED_MS, "the block locked");
      await page.keyboard.press("Escape");
      // The vault is closed here, so the locked block shows its placeholder at once.
      await card(page, parent).locator(".locked-placeholder").waitFor({ timeout: 10_000 });
      check(inlineRows(host.db, parent).length === 1, "locking deleted the inline block");
      await card(page, parent).getByRole("button", { name: "Open" }).click();
      await card(page, parent).locator(".inline-widget-container").waitFor({ timeout: 10_000 });
      await eventually(async () => (await card(page, parent).locator(".code-block-content").textContent())?.includes("let x = 1;"), SAVED_MS, "the code shown after unlocking");

      // A click into the code box puts the caret into its editor.
      await card(page, parent).locator(".code-block-content").click();
      check(
        await page.evaluate(() => !!document.activeElement?.closest(".inline-widget-container")),
        "a click into the code box leaves its editor without the focus",
      );

      // Backspace on the line below the token removes it; the inline block stays while undo
      // can bring the token back, and goes with the page.
      await caretFromEnd(page, parent);
      await page.keyboard.press("Backspace");
      await card(page, parent).locator(".inline-widget-container").waitFor({ state: "detached", timeout: 10_000 });
      await eventually(() => !blockContent(host.db, parent).includes("```"), SAVED_MS, "the token removed in local.db");
      check(inlineRows(host.db, parent).length === 1, "the inline block went while its removal could be undone");
      // The page's departure, told as the window tells it; whether a request sent while the page
      // unloads still leaves it depends on the transport, which is not what this checks.
      await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent("pagehide", { persisted: false })));
      await eventually(() => inlineRows(host.db, parent).length === 0, SAVED_MS, "the inline block deleted with the page");
      await page.reload();
      await timelineComplete(page);
      check(problems.length === 0, `the page reported errors: ${problems.join("; ")}`);
    });
  } finally {
    seed.remove();
  }
}

async function lockAndUnlock(auth) {
  const seed = await seededData([
    { date: DAY, content: "secret text" },
    { date: DAY, content: "plain" },
  ]);
  try {
    await withApp({ host: { dataDir: seed.dataDir, auth } }, async ({ host, browser }) => {
      const { page, problems } = await openPage(browser, host);
      const [secret] = seed.ids;
      await card(page, secret).hover();
      await card(page, secret).getByRole("button", { name: "Vault · collections" }).click();
      await page.getByRole("menuitemcheckbox", { name: "Vault" }).click();
      // Locked while the vault is closed: the placeholder asks for a title at once.
      const titleInput = card(page, secret).locator(".locked-title-form input");
      await titleInput.waitFor({ timeout: 10_000 });
      await titleInput.fill("  Bank  ");
      await titleInput.press("Enter");
      const stored = await eventually(() => {
        const r = sql(host.db, "SELECT isLocked, content, title FROM blocks WHERE blockId = ?", secret)[0];
        return r && r.isLocked === 1 && r.title !== null ? r : null;
      }, SAVED_MS, "the block locked and titled");
      check(!stored.content.includes("secret text") && !stored.title.includes("Bank"), "the locked block is stored in the clear");
      await card(page, secret).getByRole("button", { name: "Bank" }).waitFor({ timeout: 10_000 });
      await card(page, secret).getByRole("button", { name: "Open" }).click();
      if (auth === "allow") {
        await card(page, secret).locator(".cm-content").waitFor({ timeout: 10_000 });
        check((await card(page, secret).locator(".cm-content").textContent()) === "secret text", "the opened block shows its text");
        await screenshot(page, "editor-unlocked-light");
      } else {
        // Time deliberately let pass: a refused prompt must leave the block closed.
        await page.waitForTimeout(1000);
        check((await card(page, secret).locator(".locked-placeholder").count()) === 1, `with ${auth} the block must stay closed`);
        check((await page.locator(".toast, [role=status]").filter({ hasText: /vault|Vault/ }).count()) === 0, "a refused prompt shows no notice");
      }
      check(problems.length === 0, `the page reported errors: ${problems.join("; ")}`);
    });
  } finally {
    seed.remove();
  }
}

async function deleteDialog() {
  const seed = await seededData([
    { date: DAY, content: "keep" },
    { date: DAY, content: "remove me" },
    { date: DAY, content: "remove too" },
    { date: DAY, content: "and this" },
    { date: "2026-11-30", content: "alone" },
  ]);
  try {
    await withApp({ host: { dataDir: seed.dataDir } }, async ({ host, browser }) => {
      const { page, problems } = await openPage(browser, host);
      const [, first, second, third, alone] = seed.ids;
      const hover = async (id) => {
        // From outside: a card that moved under a resting pointer gets no pointer-enter.
        await page.mouse.move(1, 1);
        await card(page, id).hover();
      };
      const askDelete = async (id) => {
        await hover(id);
        await card(page, id).getByRole("button", { name: "Delete block" }).click();
        const dialog = page.getByRole("dialog", { name: "Delete Block" });
        await dialog.waitFor({ timeout: 10_000 });
        return dialog;
      };
      let dialog = await askDelete(first);
      await dialog.getByRole("button", { name: "Cancel" }).click();
      check((await dialog.count()) === 0, "Cancel closes the dialog");
      dialog = await askDelete(first);
      await page.keyboard.press("Escape");
      check((await dialog.count()) === 0, "Escape closes the dialog");
      check(blockContent(host.db, first) === "remove me", "a cancelled deletion deleted");

      // "Delete" has the focus, so Enter confirms.
      await askDelete(first);
      await eventually(async () => (await page.evaluate(() => document.activeElement?.textContent)) === "Delete", 2000, "the focus on Delete");
      await page.keyboard.press("Enter");
      await eventually(() => blockContent(host.db, first) === null, SAVED_MS, "the block deleted by Enter");
      check((await page.evaluate(() => localStorage.getItem("qor-configuration-skip-delete-confirmation"))) === null, "the flag set unasked");

      dialog = await askDelete(second);
      check(!(await dialog.getByRole("checkbox", { name: "Don't ask again" }).isChecked()), "the checkbox starts unchecked");
      await dialog.getByRole("checkbox", { name: "Don't ask again" }).check();
      await dialog.getByRole("button", { name: "Delete" }).click();
      await eventually(() => blockContent(host.db, second) === null, SAVED_MS, "the block deleted");
      check((await page.evaluate(() => localStorage.getItem("qor-configuration-skip-delete-confirmation"))) === "true", "the flag is set");

      // From now on the button deletes at once.
      await hover(third);
      await card(page, third).getByRole("button", { name: "Delete block" }).click();
      await eventually(() => blockContent(host.db, third) === null, SAVED_MS, "the third block deleted without asking");
      check((await page.getByRole("dialog").count()) === 0, "no dialog once the flag is set");
      // The only block of its day has no delete button.
      await hover(alone);
      check((await card(page, alone).getByRole("button", { name: "Delete block" }).count()) === 0, "the only block of a day offers deletion");
      check(problems.length === 0, `the page reported errors: ${problems.join("; ")}`);
    });
  } finally {
    seed.remove();
  }
}

await runCases([
  ["Enter, Tab, Backspace and Delete rules", keyTable],
  ["checkboxes and links", checkboxesAndLinks],
  ["inline code: create, type, language, lock, delete", inlineCode],
  ["lock and unlock with an allowing prompt", () => lockAndUnlock("allow")],
  ["unlock refused by the prompt", () => lockAndUnlock("deny")],
  ["unlock cancelled at the prompt", () => lockAndUnlock("cancel")],
  ["the delete dialog", deleteDialog],
]);
