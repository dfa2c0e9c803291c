// Browser tests of keys and undo on a long timeline: thousands of seeded older blocks, most
// of them never drawn, so that cards leave and come back and far blocks get their editors
// late. The real front end in Debian's Chromium against the headless host, with what reached
// local.db checked.
import { check, eventually, localToday, notSeeded, openPage, runCases, sql, sqlWrite, timelineComplete } from "../support/host.mjs";
import { blockContent, caretFromEnd, card, inlineRows, token, withSeed } from "./editorHarness.mjs";
import { findBar } from "./panelsHarness.mjs";

const OLDER = Number(process.env.MORVIK_E2E_SEED_BLOCKS || 7000);
const SAVED_MS = 10_000;
const noProblems = (problems) => check(problems.length === 0, `the page reported errors: ${problems.join("; ")}`);
const seededId = (i) => `00000000-0000-7000-8000-${String(i).padStart(12, "0")}`;
const ownLine = (page, id) => card(page, id).locator(".block-editor-wrapper > .cm-editor > .cm-scroller > .cm-content > .cm-line");

// The first text stored for a block that differs from `before` (saves wait a second after
// the last key, so it is the text after all of them); null when none comes.
async function storedAfter(db, id, before) {
  const changed = await eventually(() => blockContent(db, id) !== before, SAVED_MS, `a save of ${id}`).catch(() => false);
  return changed ? blockContent(db, id) : null;
}

// Mod-F, a word found only in a block far down, Escape, and at once the next keys. The match
// must be selected and focused by then: the keys replace it (or act from it), never from the
// end of the block where its first activation would put the caret.
async function keysAfterFindEscape() {
  const textOf = (word) => `Far note\nthe ${word} sits here\nend`;
  // Several trials, as the keys race the block's activation; the last one presses Home and
  // Backspace from the match, which joins its line to the one above.
  const trials = [
    ...["zebrawood", "quartzite", "walnutty", "peppery", "violetta"].map((word) => ({ word, text: "K1K", expected: textOf(word).replace(word, "K1K") })),
    { word: "cobaltic", keys: ["Home", "Backspace"], expected: "Far notethe cobaltic sits here\nend" },
  ];
  const far = trials.map((_, k) => Math.floor(((k + 1) * OLDER) / (trials.length + 1)));
  await withSeed([{ content: "today's note", date: localToday() }], { olderBlocks: OLDER }, async ({ host, browser, seed }) => {
    trials.forEach((t, k) => sqlWrite(host.db, "UPDATE blocks SET content = ? WHERE blockId = ?", textOf(t.word), seededId(far[k])));
    const { page, problems } = await openPage(browser, host);
    const bar = findBar(page);
    const failures = [];
    for (const [k, trial] of trials.entries()) {
      const id = seededId(far[k]);
      // From today's note at the top, where the far block is not drawn.
      await page.evaluate(() => window.scrollTo(0, 0));
      await ownLine(page, seed.ids[0]).first().click();
      await page.keyboard.press("Control+f");
      await bar.input.fill(trial.word);
      await eventually(async () => (await bar.count.textContent()) === "1 / 1", SAVED_MS, `one match of ${trial.word}`);
      await eventually(
        () => page.evaluate((id) => document.querySelector(`.block-card[data-block-id="${id}"] .cm-find-current`)?.textContent, id),
        SAVED_MS,
        `the match of ${trial.word} drawn as current`,
      );
      await page.keyboard.press("Escape");
      if (trial.text) await page.keyboard.type(trial.text, { delay: 30 });
      else for (const key of trial.keys) await page.keyboard.press(key, { delay: 30 });
      const stored = await storedAfter(host.db, id, textOf(trial.word));
      if (stored !== trial.expected) {
        const shown = await ownLine(page, id).allTextContents().catch(() => []);
        failures.push(`${trial.word}: stored ${JSON.stringify(stored)}, shown ${JSON.stringify(shown.join("\n"))}, not ${JSON.stringify(trial.expected)}`);
      }
    }
    check(failures.length === 0, failures.join("\n"));
    noProblems(problems);
  });
}

async function visibleCardFarBelow(page, screens) {
  await page.evaluate((screens) => window.scrollBy(0, screens * window.innerHeight), screens);
  return eventually(
    () =>
      page.evaluate(() => {
        const inView = [...document.querySelectorAll(".block-card[data-block-id]")].find((el) => {
          const r = el.getBoundingClientRect();
          return r.top > 100 && r.bottom < window.innerHeight - 20;
        });
        return inView?.getAttribute("data-block-id") ?? null;
      }),
    SAVED_MS,
    "a card drawn far below",
  );
}

// A code box removed with Backspace, a click on a block 40 screens away (the card leaves and
// its editor goes, its state kept), back, Ctrl+Z: the box comes back with its code, stored.
// Its record goes only when no undo can bring it back (here: the page goes).
async function undoRemovedBoxAfterCardLeft() {
  const code = "print(1)";
  const entries = [{ content: "code\n{0}\nbelow", date: localToday(), inline: [{ code, language: "python" }] }];
  await withSeed(entries, { olderBlocks: OLDER }, async ({ host, browser, seed }) => {
    const [block] = seed.ids;
    const [inlineId] = seed.inlineIds[0];
    const withToken = "code\n" + token(inlineId) + "\nbelow";
    const { page, problems } = await openPage(browser, host);
    const codeShown = () =>
      eventually(async () => (await card(page, block).locator(".code-block-content").textContent())?.includes(code), SAVED_MS, "the code in its box");
    await codeShown();
    await caretFromEnd(page, block, "below".length);
    await page.keyboard.press("Backspace");
    await eventually(() => blockContent(host.db, block) === "code\nbelow", SAVED_MS, "the text without the token");

    const elsewhere = await visibleCardFarBelow(page, 40);
    await card(page, elsewhere).locator(".cm-content").click();
    await eventually(async () => (await card(page, block).count()) === 0, SAVED_MS, "the card gone from the page");
    check(inlineRows(host.db, block).length === 1, "the code was deleted while its removal could still be undone");

    await page.evaluate(() => window.scrollTo(0, 0));
    await ownLine(page, block).last().click();
    await page.keyboard.press("Control+z");
    await eventually(() => blockContent(host.db, block) === withToken, SAVED_MS, "the token back in local.db").catch((e) => {
      throw new Error(`${e.message}; stored ${JSON.stringify(blockContent(host.db, block))}`);
    });
    const rows = inlineRows(host.db, block);
    check(rows.length === 1 && rows[0].content === code && rows[0].language === "python", `the inline block after undo: ${JSON.stringify(rows)}`);
    await codeShown();
    check((await card(page, block).locator(".language-selector").inputValue()) === "python", "the box lost its language");

    // Removed again and the page gone with the history: now the record goes.
    await caretFromEnd(page, block, "below".length);
    await page.keyboard.press("Backspace");
    await eventually(() => blockContent(host.db, block) === "code\nbelow", SAVED_MS, "the token removed again");
    await page.reload();
    await timelineComplete(page);
    await eventually(() => inlineRows(host.db, block).length === 0, SAVED_MS, "the record deleted once no undo can bring it back");
    noProblems(problems);
  });
}

// Words typed into today's placeholder make a stored block; undo takes them back there.
async function undoFirstWordsInPlaceholder() {
  await withSeed([], { olderBlocks: OLDER }, async ({ host, browser }) => {
    const { page, problems } = await openPage(browser, host);
    const todays = () => sql(host.db, `SELECT blockId, content FROM blocks WHERE assignedDate = ? AND ${notSeeded}`, localToday());
    await card(page, "__placeholder__").locator(".cm-content").click();
    await page.keyboard.type("hello", { delay: 30 });
    const made = await eventually(() => todays().find((r) => r.content === "hello"), SAVED_MS, "the new block stored with the words");
    await card(page, made.blockId).waitFor();
    await page.keyboard.press("Control+z");
    await page.keyboard.press("Control+z");
    await eventually(() => blockContent(host.db, made.blockId) === "", SAVED_MS, "the words taken back in local.db").catch((e) => {
      throw new Error(`${e.message}; stored ${JSON.stringify(todays())}`);
    });
    check((await ownLine(page, made.blockId).allTextContents()).join("\n") === "", "the editor still shows the words");
    // Typing goes on in the same block.
    await page.keyboard.type("again");
    await eventually(() => blockContent(host.db, made.blockId) === "again", SAVED_MS, "the next words in the same block");
    check(todays().length === 1, `more than one block for today: ${JSON.stringify(todays())}`);
    noProblems(problems);
  });
}

// The pointer enters a card right over its code box (its own React root): the card counts as
// hovered, with its delete button and its meta bar's "+".
async function hoverEnteredOverCodeBox() {
  const entries = [
    { content: "{0}\ntext below", date: localToday(), inline: [{ code: "let a = 1;\nlet b = 2;", language: "javascript" }] },
    { content: "another note", date: localToday() },
  ];
  await withSeed(entries, { olderBlocks: OLDER }, async ({ host, browser, seed }) => {
    const [boxed, other] = seed.ids;
    const { page, problems } = await openPage(browser, host);
    await eventually(async () => (await card(page, boxed).locator(".code-block-content").textContent())?.includes("let b"), SAVED_MS, "the code shown");
    await ownLine(page, other).first().click();
    const box = await card(page, boxed).locator(".inline-code-block").boundingBox();
    await page.mouse.move(1, 1);
    check(!(await card(page, boxed).locator(".card-delete").isVisible()), "the delete button shows without the pointer");
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await eventually(() => card(page, boxed).locator(".card-delete").isVisible(), SAVED_MS, "the delete button on entering over the box");
    check(await card(page, boxed).locator(".meta-add").isVisible(), "the meta bar's + is not shown");
    await page.mouse.move(1, 1);
    await eventually(async () => !(await card(page, boxed).locator(".card-delete").isVisible()), SAVED_MS, "the button gone on leaving");
    noProblems(problems);
  });
}

await runCases(
  [
    ["keys right after Escape in the find bar act on the far match", keysAfterFindEscape],
    ["undo brings back a removed code box with its code after its card left the view", undoRemovedBoxAfterCardLeft],
    ["undo takes back the first words typed into today's placeholder", undoFirstWordsInPlaceholder],
    ["entering a card over its code box counts as hovering it", hoverEnteredOverCodeBox],
  ],
  { timeoutMs: 240_000 },
);
