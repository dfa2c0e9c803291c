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
  sql,
  sqlWrite,
  withApp,
} from "../support/host.mjs";

const editorOf = (page, blockId) => page.locator(`[data-block-id="${blockId}"] .cm-content`).first();
const rows = (host) => sql(host.db, `SELECT blockId, content, version, isLocked, assignedDate FROM blocks WHERE ${notSeeded} ORDER BY sortKey`);
const shown = (page) => page.locator("[data-block-id]").evaluateAll((els) => els.map((e) => e.getAttribute("data-block-id")));
const noProblems = (problems) => check(problems.length === 0, `the page reported errors: ${problems.join("; ")}`);

async function pick(page, name) {
  await page.getByRole("button", { name: "Choose collection" }).click();
  await page.getByRole("menuitemradio", { name }).click();
}

await runCases([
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
        await page.locator("main.timeline-column").waitFor();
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
        const editor = editorOf(page, made.blockId);
        await editor.waitFor();
        // Another device wrote a newer version behind the window's back.
        sqlWrite(host.db, "UPDATE blocks SET content = ?, version = ? WHERE blockId = ?", "from the other device", "ffffffff-ffff-7fff-bfff-ffffffffffff", made.blockId);
        await editor.click();
        await page.keyboard.type("local edit");
        await page.getByRole("status").filter({ hasText: "Synced changes from another device" }).waitFor({ timeout: 10_000 });
        await eventually(async () => (await editor.textContent()) === "from the other device", 5_000, "the stored text in the editor");
        // Nothing is saved back over it.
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
        const { page } = await openPage(browser, host, { before: (p) => p.clock.install({ time: new Date(y, m - 1, d, 23, 59, 57) }) });
        const placeholderDay = () => page.locator('section:has([data-block-id="__placeholder__"])').getAttribute("data-date");
        check((await placeholderDay()) === localToday(), `the placeholder is dated ${await placeholderDay()}`);
        await page.clock.fastForward(5_000);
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
        const other = page.locator('section[data-date="2026-01-15"] .new-block');
        await other.waitFor({ state: "attached" });
        check(!(await other.isVisible()), "the button shows under a day without the active block");
        await page.locator(`section[data-date="${localToday()}"] .new-block`).click();
        await eventually(() => rows(host).length === 3, 5_000, "the new block");
        const created = rows(host).find((r) => r.blockId !== today.blockId && r.assignedDate === localToday());
        check(created, "the new block is not dated today");
        // A click where the hidden button sits does not reach it.
        await other.click({ force: true });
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
