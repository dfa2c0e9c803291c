// The timeline, header, collections, notices, languages, themes and the idle lock: the real
// front end in Chromium against the real back end of the headless host.
import {
  check,
  command,
  eventually,
  localToday,
  notSeeded,
  openPage,
  runCases,
  screenshot,
  seedOlderBlocks,
  sql,
  sqlWrite,
  timelineComplete,
  withApp,
} from "../support/host.mjs";
import { uuid7 } from "./panelsHarness.mjs";

const editorOf = (page, blockId) => page.locator(`[data-block-id="${blockId}"] .cm-content`).first();
const rows = (host) => sql(host.db, `SELECT blockId, content, version, isLocked, assignedDate FROM blocks WHERE ${notSeeded} ORDER BY sortKey`);
const shown = (page) => page.locator("[data-block-id]").evaluateAll((els) => els.map((e) => e.getAttribute("data-block-id")));
const noProblems = (problems) => check(problems.length === 0, `the page reported errors: ${problems.join("; ")}`);

async function pick(page, name) {
  await page.getByRole("button", { name: "Choose collection" }).click();
  await page.getByRole("menuitemradio", { name }).click();
}

const cardCount = (page) => page.locator(".block-card[data-block-id]").count();

// Scrolls the window down most of a screen at a time until the card of `blockId` is drawn;
// each step waits until the virtual list has drawn rows down to the window's bottom (on a slow machine
// frames are few, and a long step would pass cards that were never drawn).
async function scrollUntilDrawn(page, blockId, what) {
  const found = await page.evaluate(async (id) => {
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
    const selector = `[data-block-id="${CSS.escape(id)}"]`;
    // Rows drawn down to the bottom of the window: drawn for this place, not left from the last.
    const drawnToBottom = () =>
      [...document.querySelectorAll("[data-index]")].some((e) => {
        const r = e.getBoundingClientRect();
        return r.top < window.innerHeight && r.bottom > window.innerHeight - 60;
      });
    for (let step = 0; step < 5000; step++) {
      if (document.querySelector(selector)) return true;
      const before = window.scrollY;
      window.scrollBy(0, Math.round(window.innerHeight * 0.8));
      if (window.scrollY === before) return false;
      for (let f = 0; f < 120; f++) {
        await frame();
        if (drawnToBottom()) break;
      }
    }
    return false;
  }, blockId);
  check(found, `scrolled without reaching ${what}`);
}

await runCases([
  [
    "a long timeline draws only the cards near the view; a card that leaves and comes back keeps its selection and undo history",
    () =>
      withApp({ host: {}, browser: {} }, async ({ host, browser }) => {
        seedOlderBlocks(host.db, 3000);
        const { page, problems } = await openPage(browser, host);
        const made = await command(page, "create_block", { assignedDate: localToday(), collectionId: null });
        await command(page, "save_block_immediate", { blockId: made.blockId, content: "alpha", version: uuid7(Date.now() + 1) });
        await page.reload();
        await timelineComplete(page);
        const editor = editorOf(page, made.blockId);
        await editor.waitFor();
        const drawn = await cardCount(page);
        check(drawn > 3 && drawn < 100, `${drawn} cards are drawn for 3,001 blocks`);
        check(await page.evaluate(() => document.documentElement.scrollHeight > 50 * window.innerHeight), "the page is not as long as its timeline");

        await editor.click();
        await page.keyboard.press("End");
        await page.keyboard.type(" beta");
        for (let i = 0; i < 4; i++) await page.keyboard.press("Shift+ArrowLeft");
        // The drawn caret blinks by timer: no animation runs in the page while it idles.
        check(await page.evaluate(() => document.querySelector(".cm-focused .cm-cursorLayer")?.getAnimations().length === 0), "the caret runs an animation");
        await eventually(() => rows(host).find((r) => r.blockId === made.blockId)?.content === "alpha beta", 10_000, "the save").catch(async (e) => {
          throw new Error(`${e.message}; stored ${JSON.stringify(rows(host))}, shown ${await editor.textContent()}, errors ${problems}`);
        });

        // Far down, another block becomes active; the first card leaves the page.
        const far = "00000000-0000-7000-8000-000000001500";
        await scrollUntilDrawn(page, far, "the far block");
        await page.locator(`[data-block-id="${far}"]`).scrollIntoViewIfNeeded();
        check(await page.evaluate(() => window.scrollY > 20 * window.innerHeight), "the far block was drawn before its place was reached");
        // The header names the month of the day at its line, and that day's date is stuck there.
        const atLine = await page.evaluate(() => {
          const day = [...document.querySelectorAll("section[data-year-month]")].find((s) => s.getBoundingClientRect().bottom > 80);
          return { month: day?.dataset.yearMonth, labelTop: day?.querySelector(".day-date").getBoundingClientRect().top };
        });
        const header = (await page.locator(".header-month").innerText()).replace(/\s+/g, " ");
        check(atLine.month && header === atLine.month.replace("-", " • "), `the header shows ${header} over ${atLine.month}`);
        check(Math.abs(atLine.labelTop - (85 + 8.5)) < 3, `the day's date stands at ${atLine.labelTop}, not under the header`);
        await screenshot(page, "long-timeline-light");
        await page.evaluate(() => document.documentElement.classList.add("dark"));
        await screenshot(page, "long-timeline-dark");
        await page.evaluate(() => document.documentElement.classList.remove("dark"));
        await editorOf(page, far).click();
        await eventually(async () => (await page.locator(`[data-block-id="${made.blockId}"]`).count()) === 0, 5_000, "the first card leaving");

        await page.evaluate(() => window.scrollTo(0, 0));
        await editor.waitFor({ timeout: 10_000 });
        await eventually(() => page.locator(`[data-block-id="${made.blockId}"] .cm-selectionBackground`).count(), 5_000, "the kept selection drawn");
        // The kept history: undo takes the typed text back out.
        await editor.click();
        await page.keyboard.press("Control+z");
        await eventually(async () => (await editor.textContent()) === "alpha", 5_000, "the undo of the typing before the card left");
        noProblems(problems);
      }),
  ],
  [
    "typed text reaches local.db and survives a reload of the page",
    () =>
      withApp({ host: {}, browser: {} }, async ({ host, browser }) => {
        const { page, problems } = await openPage(browser, host);
        await editorOf(page, "__placeholder__").click();
        await page.keyboard.type("Morning notes");
        const [row] = await eventually(() => rows(host).length === 1 && rows(host)[0].content === "Morning notes" && rows(host), 10_000, "the first save");
        check(row.assignedDate === localToday(), `the block is dated ${row.assignedDate}`);
        await page.keyboard.type(", second line");
        await eventually(() => rows(host)[0].content === "Morning notes, second line", 10_000, "the second save");
        // The text must be saved before the page goes, even within the autosave delay.
        await page.keyboard.type("!");
        await page.reload();
        await timelineComplete(page);
        await eventually(() => rows(host)[0].content === "Morning notes, second line!", 10_000, "the flush on unload");
        await check((await editorOf(page, row.blockId).textContent()) === "Morning notes, second line!", "the editor lost text");
        await screenshot(page, "timeline-light");
        noProblems(problems);
      }),
  ],
  [
    "a save refused for a newer stored version shows the stored text and the notice",
    () =>
      withApp({ host: {}, browser: {} }, async ({ host, browser }) => {
        const { page } = await openPage(browser, host);
        const made = await command(page, "create_block", { assignedDate: localToday(), collectionId: null });
        await page.reload();
        await timelineComplete(page);
        const editor = editorOf(page, made.blockId);
        await editor.waitFor();
        // Another device wrote a newer version behind the window's back.
        sqlWrite(host.db, "UPDATE blocks SET content = ?, version = ? WHERE blockId = ?", "from the other device", "ffffffff-ffff-7fff-bfff-ffffffffffff", made.blockId);
        await editor.click();
        await page.keyboard.type("local edit");
        await page.getByRole("status").filter({ hasText: "Synced changes from another device" }).waitFor({ timeout: 10_000 });
        await eventually(async () => (await editor.textContent()) === "from the other device", 5_000, "the stored text in the editor");
        // Nothing is saved back over it: time deliberately let pass, longer than a save takes.
        await page.waitForTimeout(1500);
        check(rows(host)[0].content === "from the other device", "the stored text was overwritten");
      }),
  ],
  [
    "collections: create, rename, colour, file a block, filter, delete",
    () =>
      withApp({ host: {}, browser: {} }, async ({ host, browser }) => {
        const { page, problems } = await openPage(browser, host);
        const a = await command(page, "create_block", { assignedDate: localToday(), collectionId: null });
        const b = await command(page, "create_block", { assignedDate: "2026-01-15", collectionId: null });
        await command(page, "save_block_immediate", { blockId: a.blockId, content: "inbox only", version: "fff0" });
        await command(page, "save_block_immediate", { blockId: b.blockId, content: "work item", version: "fff0" });
        await page.reload();
        await timelineComplete(page);
        await page.locator(`[data-block-id="${b.blockId}"]`).waitFor();

        await page.getByRole("button", { name: "Choose collection" }).click();
        await page.getByRole("menuitem", { name: "New collection" }).click();
        // Markup in a name is shown as text.
        await page.getByPlaceholder("Collection name").fill("<b>Work</b>");
        await page.getByPlaceholder("Collection name").press("Enter");
        await page.getByRole("button", { name: "Choose collection" }).filter({ hasText: "<b>Work</b>" }).waitFor();
        let [c] = sql(host.db, "SELECT collectionId, name, color FROM collections");
        check(c.name === "<b>Work</b>" && c.color === "brown", `created ${JSON.stringify(c)}`);
        // The new view is empty, apart from today's placeholder.
        check(JSON.stringify(await shown(page)) === '["__placeholder__"]', `the new view shows ${await shown(page)}`);

        await page.getByRole("button", { name: "Choose collection" }).click();
        const rename = page.getByLabel("Rename");
        await rename.fill("Projects");
        await page.getByRole("button", { name: "Teal" }).click();
        await eventually(() => sql(host.db, "SELECT color FROM collections")[0].color === "teal", 5_000, "the colour");
        // Closing the menu saves the pending name.
        await page.keyboard.press("Escape");
        await eventually(() => sql(host.db, "SELECT name FROM collections")[0].name === "Projects", 5_000, "the rename");
        await page.getByRole("button", { name: "Choose collection" }).filter({ hasText: "Projects" }).waitFor();

        await command(page, "set_block_collection", { blockId: b.blockId, collectionId: c.collectionId, member: true });
        // A visible reload takes the change in, as after a sync.
        await page.evaluate(() => {
          Object.defineProperty(document, "visibilityState", { value: "visible", configurable: true });
          document.dispatchEvent(new Event("visibilitychange"));
        });
        await eventually(async () => (await shown(page)).includes(b.blockId), 5_000, "the filed block in its view");
        check(!(await shown(page)).includes(a.blockId), "a block outside the collection is shown");
        await screenshot(page, "collection-view-light");

        await pick(page, "Inbox");
        await eventually(async () => (await shown(page)).includes(a.blockId), 5_000, "the inbox");
        await pick(page, "Projects");
        await page.getByRole("button", { name: "Choose collection" }).click();
        await page.getByRole("button", { name: "Delete collection" }).click();
        await page.getByText('Delete the "Projects" collection? Its blocks are kept.').waitFor();
        await page.getByRole("button", { name: "Delete", exact: true }).click();
        await page.getByRole("button", { name: "Choose collection" }).filter({ hasText: "Inbox" }).waitFor();
        check(sql(host.db, "SELECT count(*) AS n FROM collections")[0].n === 0, "the collection is still stored");
        check(rows(host).length === 2, "a block went with its collection");
        noProblems(problems);
      }),
  ],
  [
    "the idle lock closes the vault after five minutes without input, and keeps the typed text",
    () =>
      withApp({ host: { auth: "allow", clock: true }, browser: {} }, async ({ host, browser }) => {
        const { page } = await openPage(browser, host, { before: (p) => p.clock.install() });
        const made = await command(page, "create_block", { assignedDate: localToday(), collectionId: "vault" });
        await page.reload();
        await timelineComplete(page);
        await page.getByRole("button", { name: "Open", exact: true }).click();
        const editor = editorOf(page, made.blockId);
        await editor.click();
        await page.keyboard.type("bank pin 0000");
        await eventually(() => rows(host).find((r) => r.blockId === made.blockId).version !== made.version, 10_000, "the save");
        const stored = rows(host).find((r) => r.blockId === made.blockId);
        check(stored.isLocked === 1 && !stored.content.includes("bank pin"), "a locked block is stored in the clear");

        // Five minutes of nothing, on the page's clock and on the vault's.
        host.setClock(301);
        await page.clock.fastForward(300_000 + 15_000);
        await page.getByRole("button", { name: "Open", exact: true }).waitFor({ timeout: 10_000 });
        check(!(await page.locator("main").innerText()).includes("bank pin"), "the locked text is still shown");
        await screenshot(page, "vault-locked-light");
      }),
  ],
  [
    "a midnight passing moves today's placeholder to the new date",
    () =>
      withApp({ host: {}, browser: {} }, async ({ host, browser }) => {
        const [y, m, d] = localToday().split("-").map(Number);
        // The page's clock runs on from five minutes before midnight: room for a slow machine to
        // load the page and look before midnight comes; six minutes on is then the next day.
        const { page } = await openPage(browser, host, { before: (p) => p.clock.install({ time: new Date(y, m - 1, d, 23, 55, 0) }) });
        const placeholderDay = () => page.locator('section:has([data-block-id="__placeholder__"])').getAttribute("data-date");
        check((await placeholderDay()) === localToday(), `the placeholder is dated ${await placeholderDay()}`);
        await page.clock.fastForward(6 * 60_000);
        const next = new Date(y, m - 1, d + 1);
        const tomorrow = `${next.getFullYear()}-${String(next.getMonth() + 1).padStart(2, "0")}-${String(next.getDate()).padStart(2, "0")}`;
        await eventually(async () => (await placeholderDay()) === tomorrow, 10_000, "the placeholder on the new date");
      }),
  ],
  [
    "+ New block shows and works only under the day of the active block",
    () =>
      withApp({ host: {}, browser: {} }, async ({ host, browser }) => {
        const { page } = await openPage(browser, host);
        const today = await command(page, "create_block", { assignedDate: localToday(), collectionId: null });
        await command(page, "create_block", { assignedDate: "2026-01-15", collectionId: null });
        await page.reload();
        await timelineComplete(page);
        const other = page.locator('section[data-date="2026-01-15"] .new-block');
        await other.waitFor({ state: "attached" });
        check(!(await other.isVisible()), "the button shows under a day without the active block");
        await page.locator(`section[data-date="${localToday()}"] .new-block`).click();
        await eventually(() => rows(host).length === 3, 5_000, "the new block");
        const created = rows(host).find((r) => r.blockId !== today.blockId && r.assignedDate === localToday());
        check(created, "the new block is not dated today");
        // A click where the hidden button sits does not reach it.
        await other.click({ force: true });
        // Time deliberately let pass: no block may come of it.
        await page.waitForTimeout(500);
        check(rows(host).length === 3, "a click on the hidden button created a block");
      }),
  ],
  [
    "Korean texts for a Korean web view; English for an unknown stored language",
    async () => {
      await withApp({ host: {}, browser: { locale: "ko-KR" } }, async ({ host, browser }) => {
        const { page, problems } = await openPage(browser, host);
        const picker = page.getByRole("button", { name: "컬렉션 선택" });
        await picker.click();
        await page.getByRole("menuitem", { name: "새 컬렉션" }).waitFor();
        check((await page.getByRole("menuitemradio", { name: "Vault" }).count()) === 1, "the vault entry is renamed");
        check((await page.evaluate(() => localStorage.getItem("language"))) === "ko", "ko is not stored");
        await screenshot(page, "picker-korean-light");
        noProblems(problems);
      });
      await withApp({ host: {}, browser: { locale: "ko-KR" } }, async ({ host, browser }) => {
        const { page } = await openPage(browser, host, { before: (p) => p.addInitScript(() => localStorage.setItem("language", "fr")) });
        await page.getByRole("button", { name: "Choose collection" }).waitFor();
        check((await page.evaluate(() => localStorage.getItem("language"))) === "fr", "fr was replaced");
      });
    },
  ],
  [
    "dark theme: from the system, from the older stored key, and the screenshots",
    async () => {
      await withApp({ host: {}, browser: { colorScheme: "dark" } }, async ({ host, browser }) => {
        const { page } = await openPage(browser, host);
        await command(page, "create_block", { assignedDate: "2026-11-30", collectionId: null });
        await page.reload();
        await timelineComplete(page);
        await page.locator(".month-divider").first().waitFor();
        check(await page.evaluate(() => document.documentElement.classList.contains("dark")), "no dark class");
        const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
        check(bg === "rgb(38, 34, 23)", `dark background ${bg}`);
        await screenshot(page, "timeline-dark");
        await page.getByRole("button", { name: "Choose collection" }).click();
        await screenshot(page, "picker-dark");
      });
      await withApp({ host: {}, browser: { colorScheme: "light" } }, async ({ host, browser }) => {
        const { page } = await openPage(browser, host, { before: (p) => p.addInitScript(() => localStorage.getItem("themeMode") ?? localStorage.setItem("theme", "dark")) });
        check(await page.evaluate(() => document.documentElement.classList.contains("dark")), "the older key was ignored");
        const stored = await page.evaluate(() => [localStorage.getItem("themeMode"), localStorage.getItem("theme")]);
        check(stored[0] === "dark" && stored[1] === null, `stored ${stored}`);
      });
    },
  ],
]);
