// The find bar in Chromium against the headless host: matches across blocks and in the titles
// of locked blocks, stepping with wrap-around, marks at the right characters where lower-casing
// changes a text's length, and how the bar hands the match back to the editor.
import { check, command, eventually, openPage, runCases, screenshot, sql, timelineComplete, withApp } from "../support/host.mjs";
import { findBar, makeBlocks, marks, uuid7 } from "./panelsHarness.mjs";

const noProblems = (problems) => check(problems.length === 0, `the page reported errors: ${problems.join("; ")}`);
async function counterIs(page, text) {
  let shown;
  await eventually(async () => (shown = await findBar(page).count.textContent()) === text, 5000, `the counter "${text}"`).catch(
    async () => {
      throw new Error(`the counter shows "${shown}", not "${text}"; marks ${JSON.stringify(await marks(page))}`);
    },
  );
}

await runCases([
  [
    "finds in every shown block and in a hidden locked block's title, steps and wraps",
    () =>
      withApp({ host: { auth: "allow" }, browser: {} }, async ({ host, browser }) => {
        const { page, problems } = await openPage(browser, host);
        const [a, b, locked, c] = await makeBlocks(page, [
          { content: "Apple pie and apple juice" },
          { content: "nothing here" },
          { content: "apple inside the vault", title: "Apple secrets", locked: true },
          { content: "an APPLE tart" },
        ]);
        const order = await page.locator("[data-block-id]").evaluateAll((els) => els.map((e) => e.getAttribute("data-block-id")));
        const bar = findBar(page);
        check(!(await bar.input.isVisible()), "the bar shows before it is opened");
        await page.locator(`[data-block-id="${b}"] .cm-content`).click();
        await page.keyboard.press("Control+f");
        await bar.input.waitFor({ state: "visible" });
        check(await bar.input.evaluate((el) => el === document.activeElement), "the find input has no focus");
        check((await bar.count.textContent()) === "", "the counter shows text for an empty query");
        await page.keyboard.type("apple");

        // Display order: by block position, title before content, then offset.
        const expected = [];
        for (const id of order) {
          if (id === a) expected.push([a, "Apple", false], [a, "apple", false]);
          if (id === locked) expected.push([locked, "Apple", true]);
          if (id === c) expected.push([c, "APPLE", false]);
        }
        await eventually(async () => (await findBar(page).count.textContent()).endsWith(`/ ${expected.length}`), 5000, "the count");
        const found = await marks(page);
        check(
          JSON.stringify(found.map((m) => [m.block, m.text, m.title])) === JSON.stringify(expected),
          `marks ${JSON.stringify(found)}`,
        );
        check(!found.some((m) => m.block === locked && !m.title), "the hidden block's text was searched");
        // The caret stood in block b: the first match after it is current.
        const firstAfterB = expected.findIndex(([id]) => order.indexOf(id) > order.indexOf(b));
        const start = firstAfterB < 0 ? 0 : firstAfterB;
        await counterIs(page, `${start + 1} / ${expected.length}`);
        await screenshot(page, "find-open");

        // Forward through all, wrapping to the first; then back across the start.
        for (let i = 1; i <= expected.length; i++) {
          await page.keyboard.press("Enter");
          const at = (start + i) % expected.length;
          await counterIs(page, `${at + 1} / ${expected.length}`);
          const current = (await marks(page)).filter((m) => m.current);
          check(current.length === 1, `current marks ${JSON.stringify(current)}`);
          check(current[0].block === expected[at][0] && current[0].title === expected[at][2], `current is ${JSON.stringify(current[0])}`);
        }
        await page.keyboard.press("Control+g");
        await counterIs(page, `${((start + 1) % expected.length) + 1} / ${expected.length}`);
        await bar.previous.click();
        await bar.previous.click();
        await counterIs(page, `${((start - 1 + expected.length) % expected.length) + 1} / ${expected.length}`);
        // Step to the last match, then forward wraps to the first.
        await page.keyboard.press("Control+Shift+g");
        while ((await bar.count.textContent()) !== `${expected.length} / ${expected.length}`) await bar.previous.click();
        await bar.next.click();
        await counterIs(page, `1 / ${expected.length}`);

        // No match: "No results" and both step buttons off.
        await bar.input.fill("zzz");
        await counterIs(page, "No results");
        check((await bar.previous.isDisabled()) && (await bar.next.isDisabled()), "step buttons work without matches");
        check((await marks(page)).length === 0, "marks stay without matches");
        await bar.input.fill("");
        await counterIs(page, "");
        noProblems(problems);
      }),
  ],
  [
    "Escape hands the current match to its editor; closing keeps the query for next time",
    () =>
      withApp({ host: {}, browser: {} }, async ({ host, browser }) => {
        const { page, problems } = await openPage(browser, host);
        const [a, b] = await makeBlocks(page, [{ content: "first block" }, { content: "second needle block\nnext line" }]);
        await page.locator(`[data-block-id="${a}"] .cm-content`).click();
        await page.keyboard.press("Control+f");
        await page.keyboard.type("needle");
        await counterIs(page, "1 / 1");
        await page.keyboard.press("Escape");
        const bar = findBar(page);
        await bar.input.waitFor({ state: "hidden" });
        check((await marks(page)).length === 0, "marks stay after closing");
        await eventually(
          () =>
            page.evaluate(
              (id) => !!document.activeElement?.closest(`[data-block-id="${id}"]`) && window.getSelection()?.toString() === "needle",
              b,
            ),
          5000,
          "the match selected in its focused editor",
        );
        // Typing replaces the selected match in the editor.
        await page.keyboard.type("pin");
        await eventually(
          async () => (await page.locator(`[data-block-id="${b}"] .cm-line`).first().textContent()) === "second pin block",
          5000,
          "the edit at the match",
        );
        // Opening again shows the previous query; a selection over a line break does not replace it.
        await page.keyboard.press("Control+a");
        await page.keyboard.press("Control+f");
        await eventually(async () => (await bar.input.inputValue()) === "needle", 5000, "the kept query");
        await bar.close.click();
        // A short selection on one line becomes the query.
        await page.locator(`[data-block-id="${a}"] .cm-content`).click();
        await page.keyboard.press("Control+End");
        for (let i = 0; i < 5; i++) await page.keyboard.press("Shift+ArrowLeft");
        await page.keyboard.press("Control+f");
        await eventually(async () => (await bar.input.inputValue()) === "block", 5000, "the selection as the query");
        await counterIs(page, "1 / 2");
        check((await marks(page)).find((m) => m.current)?.block === a, "the selected match is not the current one");
        noProblems(problems);
      }),
  ],
  [
    "marks cover the original characters where lower-casing changes the length",
    () =>
      withApp({ host: { auth: "allow" }, browser: {} }, async ({ host, browser }) => {
        const { page, problems } = await openPage(browser, host);
        const [text, locked] = await makeBlocks(page, [
          { content: "İİ straße İzmir abc STRASSE" },
          { content: "kept", title: "İİİ abc", locked: true },
        ]);
        const bar = findBar(page);
        await page.keyboard.press("Control+f");
        const cases = [
          ["abc", [[text, "abc", false], [locked, "abc", true]]],
          ["straße", [[text, "straße", false]]],
          ["strasse", [[text, "STRASSE", false]]],
          ["i", [[text, "İ", false], [text, "İ", false], [text, "İ", false], [text, "i", false], [locked, "İ", true], [locked, "İ", true], [locked, "İ", true]]],
        ];
        for (const [query, expected] of cases) {
          await bar.input.fill(query);
          await eventually(async () => (await bar.count.textContent()).endsWith(`/ ${expected.length}`), 5000, `${expected.length} matches of ${query}`);
          const found = (await marks(page)).map((m) => [m.block, m.text, m.title]);
          const sorted = (list) => JSON.stringify([...list].sort((x, y) => (x[2] === y[2] ? 0 : x[2] ? 1 : -1)));
          check(sorted(found) === sorted(expected), `${query}: marks ${JSON.stringify(found)}`);
        }
        await screenshot(page, "find-length-changing-fold");
        noProblems(problems);
      }),
  ],
  [
    "stepping to a match in a block far below selects it once its editor exists",
    () =>
      withApp({ host: {}, browser: {} }, async ({ host, browser }) => {
        const { page, problems } = await openPage(browser, host);
        const filler = Array.from({ length: 12 }, (_, i) => `line ${i}`).join("\n");
        const ids = await makeBlocks(page, [
          ...Array.from({ length: 40 }, () => ({ content: filler })),
          { content: `${filler}\nthe far needle` },
        ]);
        // Only cards near the view are in the page: the order is the timeline's (one day,
        // ordered by sort key).
        const keys = sql(host.db, "SELECT blockId FROM blocks ORDER BY sortKey").map((r) => r.blockId).filter((id) => ids.includes(id));
        // The block that holds the match is the one farthest from the top of the timeline.
        const far = keys.at(-1) === ids.at(-1) ? ids.at(-1) : ids[0];
        if (far === ids[0]) {
          await command(page, "save_block_immediate", { blockId: ids.at(-1), content: filler, version: uuid7(Date.now() + 1) });
          await command(page, "save_block_immediate", { blockId: far, content: `${filler}\nthe far needle`, version: uuid7(Date.now() + 2) });
          await page.reload();
          await timelineComplete(page);
        }
        check((await page.locator(`[data-block-id="${far}"]`).count()) === 0, "the far block's card is drawn already");
        await page.keyboard.press("Control+f");
        await findBar(page).input.fill("needle");
        await counterIs(page, "1 / 1");
        // The counter can show before the card is drawn at its place on a busy machine.
        await eventually(() => page.locator(`[data-block-id="${far}"]`).isVisible(), 10_000, "the far block scrolled into view");
        await eventually(
          () =>
            page.evaluate(
              (id) => {
                const sel = window.getSelection();
                const marks = document.querySelectorAll(`[data-block-id="${id}"] .cm-find-current`);
                return marks.length === 1 && marks[0].textContent === "needle" && !!sel;
              },
              far,
            ),
          10_000,
          "the far match marked as current",
        );
        await page.keyboard.press("Escape");
        await eventually(
          () =>
            page.evaluate(
              (id) => !!document.activeElement?.closest(`[data-block-id="${id}"]`) && window.getSelection()?.toString() === "needle",
              far,
            ),
          5000,
          "the far match selected in its editor",
        );
        noProblems(problems);
      }),
  ],
  [
    "keys typed at once after Mod-F all reach the query, a prefill's selection included",
    () =>
      withApp({ host: {}, browser: {} }, async ({ host, browser }) => {
        const { page, problems } = await openPage(browser, host);
        const [a] = await makeBlocks(page, [{ content: "first block" }, { content: "second needle block" }]);
        const bar = findBar(page);
        // The race was one frame wide: a key that came before the next frame lost its place to
        // the selection made then. A few rounds, each typed with no pause after the shortcut.
        for (let round = 0; round < 5; round++) {
          await page.locator(`[data-block-id="${a}"] .cm-content`).click();
          await page.keyboard.press("Control+f");
          await page.keyboard.type("needle");
          await eventually(async () => (await bar.input.inputValue()) === "needle", 5000, `the whole query in round ${round + 1}`);
          await bar.input.press("Escape");
          await bar.input.waitFor({ state: "hidden" });
        }
        check((await page.locator(`[data-block-id="${a}"] .cm-line`).first().textContent()) === "first block", "the note took keys meant for the query");

        // With a word selected the bar opens with it, selected, and the first key replaces it.
        await page.locator(`[data-block-id="${a}"] .cm-content`).dblclick();
        await page.keyboard.press("Control+f");
        await page.keyboard.type("sec");
        await eventually(async () => (await bar.input.inputValue()) === "sec", 5000, "the prefill replaced by the keys typed");
        noProblems(problems);
      }),
  ],
]);
