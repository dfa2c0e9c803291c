// The reading place on a long timeline, in Chromium against the headless host: the card at the
// top of the window stays where it is through a new font size, a new window width and a reload
// that brings a block above it; switching to a collection starts at its top; the line being
// typed is never left under the fixed header.
import { check, command, eventually, localToday, openPage, runCases, screenshot, seedOlderBlocks, sqlWrite, timelineComplete, withApp } from "../support/host.mjs";
import { uuid7 } from "./panelsHarness.mjs";

const SEEDED = "00000000-0000-7000-8000-";
// The host seeds MORVIK_E2E_SEED_BLOCKS by itself; without it these cases bring their own.
const seedCount = Number(process.env.MORVIK_E2E_SEED_BLOCKS ?? 0);
const seed = (host) => seedCount > 0 || seedOlderBlocks(host.db, 3000);
const noProblems = (problems) => check(problems.length === 0, `the page reported errors: ${problems.join("; ")}`);

// Waits until the page holds still: the same scroll position, page height and drawn rows over
// several frames in a row (a bounded number of frames in all).
async function settle(page) {
  const still = await page.evaluate(async () => {
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
    let last = "";
    let same = 0;
    for (let f = 0; f < 900 && same < 8; f++) {
      await frame();
      const rows = [...document.querySelectorAll("[data-index]")].map((e) => `${e.dataset.index}@${Math.round(e.getBoundingClientRect().top)}`);
      const now = `${window.scrollY}|${document.documentElement.scrollHeight}|${rows.join(",")}`;
      same = now === last ? same + 1 : 0;
      last = now;
    }
    return same >= 8;
  });
  check(still, "the timeline never came to rest");
}

// The first card not hidden under the header: its block id and how far below the header it
// starts (negative when its top is under the header).
function topCard(page) {
  return page.evaluate(() => {
    const line = document.querySelector(".timeline-header").getBoundingClientRect().bottom;
    for (const card of document.querySelectorAll(".block-card[data-block-id]")) {
      const r = card.getBoundingClientRect();
      if (r.bottom > line + 1 && r.top < window.innerHeight) {
        return { id: card.getAttribute("data-block-id"), offset: Math.round(r.top - line), date: card.closest("section[data-date]")?.dataset.date };
      }
    }
    return null;
  });
}

async function cardOffset(page, id) {
  return page.evaluate((id) => {
    const card = document.querySelector(`.block-card[data-block-id="${CSS.escape(id)}"]`);
    if (!card) return null;
    return Math.round(card.getBoundingClientRect().top - document.querySelector(".timeline-header").getBoundingClientRect().bottom);
  }, id);
}

// Far into the older notes: `screens` window heights down, and every row there drawn.
async function readFarBack(page, screens) {
  await page.evaluate((screens) => window.scrollTo({ top: screens * window.innerHeight, behavior: "instant" }), screens);
  await settle(page);
  const top = await topCard(page);
  check(top && top.id.startsWith(SEEDED), `no older card at the top after scrolling ${screens} screens: ${JSON.stringify(top)}`);
  return top;
}

// The card read before a change is still there, as far below the header as it was.
async function expectKept(page, before, what) {
  await settle(page);
  const offset = await cardOffset(page, before.id);
  const now = await topCard(page);
  check(
    offset !== null && Math.abs(offset - before.offset) <= 2,
    `${what}: the card of ${before.date} moved from ${before.offset} px to ${offset} px below the header; now ${JSON.stringify(now)} is at the top`,
  );
}

// Today's month as the header writes it.
function todayMonth() {
  const [y, m] = localToday().split("-").map(Number);
  return `${y} • ${new Date(y, m - 1, 1).toLocaleString("en-US", { month: "long" })}`;
}

const headerMonth = async (page) => (await page.locator(".header-month").innerText()).replace(/\s+/g, " ");

await runCases(
  [
    [
      "a new font size or window width keeps the card at the top of the window where it is",
      () =>
        withApp({ host: {}, browser: {} }, async ({ host, browser }) => {
          seed(host);
          const { page, problems } = await openPage(browser, host);
          await page.locator(".block-card[data-block-id]").first().waitFor();
          const steps = [
            ["Font Size Large", () => setFontSize(page, "large")],
            ["Font Size Small", () => setFontSize(page, "small")],
            ["Font Size Medium", () => setFontSize(page, "medium")],
            ["1100 to 1400 px wide", () => page.setViewportSize({ width: 1400, height: 800 })],
            ["1400 to 800 px wide", () => page.setViewportSize({ width: 800, height: 800 })],
            ["800 to 1100 px wide", () => page.setViewportSize({ width: 1100, height: 800 })],
          ];
          let before = await readFarBack(page, 40);
          for (const [what, change] of steps) {
            await change();
            await expectKept(page, before, what);
            before = { ...before, offset: await cardOffset(page, before.id) };
          }
          await screenshot(page, "reading-place-kept");
          // The place also holds when the user goes on reading from there.
          await page.mouse.wheel(0, -1500);
          await settle(page);
          before = await topCard(page);
          await setFontSize(page, "large");
          await expectKept(page, before, "Font Size Large after scrolling up");
          noProblems(problems);
        }),
    ],
    [
      "a reload that brings a new block for today leaves the card being read far back where it is",
      () =>
        withApp({ host: {}, browser: {} }, async ({ host, browser }) => {
          seed(host);
          const { page, problems } = await openPage(browser, host);
          const first = await command(page, "create_block", { assignedDate: localToday(), collectionId: null });
          await command(page, "save_block_immediate", { blockId: first.blockId, content: "morning", version: uuid7(Date.now() + 1) });
          await page.reload();
          await timelineComplete(page);
          await page.locator(`[data-block-id="${first.blockId}"]`).waitFor();
          const before = await readFarBack(page, 30);
          const indexOf = () => page.locator(`.block-card[data-block-id="${before.id}"]`).evaluate((el) => Number(el.closest("[data-index]").dataset.index));
          const index = await indexOf();

          // Another device wrote a block for today; the window takes it in when it shows again.
          const made = await command(page, "create_block", { assignedDate: localToday(), collectionId: null });
          await command(page, "save_block_immediate", { blockId: made.blockId, content: "from the other device\nsecond line", version: uuid7(Date.now() + 1) });
          await page.evaluate(() => {
            Object.defineProperty(document, "visibilityState", { value: "visible", configurable: true });
            document.dispatchEvent(new Event("visibilitychange"));
          });
          await eventually(async () => (await indexOf()) === index + 1, 10_000, "the new block in the list");
          await expectKept(page, before, "the reload");
          // The new block is there at the top.
          await page.evaluate(() => window.scrollTo({ top: 0, behavior: "instant" }));
          await page.locator(`[data-block-id="${made.blockId}"]`).waitFor();
          noProblems(problems);
        }),
    ],
    [
      "after a jump far down the header names the month of the day at its line",
      () =>
        withApp({ host: {}, browser: {} }, async ({ host, browser }) => {
          seed(host);
          const { page, problems } = await openPage(browser, host);
          await page.locator(".block-card[data-block-id]").first().waitFor();
          // Jumps as a drag of the scroll bar makes them: each lands before its rows are drawn.
          for (const screens of [90, 35, 150]) {
            await readFarBack(page, screens);
            const atLine = await page.evaluate(() => {
              const line = document.querySelector(".timeline-header").getBoundingClientRect().bottom;
              const day = [...document.querySelectorAll("section[data-year-month]")].find((s) => s.getBoundingClientRect().bottom > line);
              return day?.dataset.yearMonth.replace("-", " • ");
            });
            check((await headerMonth(page)) === atLine, `${screens} screens down the header shows ${await headerMonth(page)} over ${atLine}`);
          }
          noProblems(problems);
        }),
    ],
    [
      "keys on the font size list leave the reading place alone while a far card's editor is active",
      () =>
        withApp({ host: {}, browser: {} }, async ({ host, browser }) => {
          seed(host);
          const { page, problems } = await openPage(browser, host);
          await readFarBack(page, 20);
          const far = await page.evaluate(() =>
            [...document.querySelectorAll(".block-card[data-block-id]")].find((c) => c.getBoundingClientRect().top > innerHeight / 3).getAttribute("data-block-id"),
          );
          await page.locator(`[data-block-id="${far}"] .cm-content`).click();
          // The user reads on, 30 screens further, with that card's editor still the active one.
          const before = await readFarBack(page, 50);
          await page.getByRole("button", { name: "Open settings" }).click();
          const list = page.getByLabel("Font Size");
          await list.focus();
          // Keys that change the size, keys at the end of the list, a key to the next setting.
          for (const [key, size] of [
            ["ArrowUp", "small"],
            ["ArrowUp", "small"],
            ["ArrowDown", "medium"],
            ["ArrowDown", "large"],
            ["ArrowDown", "large"],
            ["Tab", "large"],
          ]) {
            await page.keyboard.press(key);
            await eventually(async () => (await list.inputValue()) === size, 5_000, `Font Size ${size} after ${key}`);
          }
          await page.getByRole("button", { name: "Close settings" }).click();
          await list.waitFor({ state: "detached" });
          await expectKept(page, before, "keys on the font size list");
          noProblems(problems);
        }),
    ],
    [
      "the first switch to a collection while far down shows its top, with the focus in its first card",
      () =>
        withApp({ host: {}, browser: {} }, async ({ host, browser }) => {
          seed(host);
          const { page, problems } = await openPage(browser, host);
          const made = await command(page, "create_collection", { name: "Reading", color: "teal" });
          // Every tenth older block of 2025 belongs to it.
          sqlWrite(
            host.db,
            `INSERT INTO block_collections (blockId, collectionId, version)
             SELECT blockId, ?, version FROM blocks WHERE blockId LIKE '${SEEDED}%' AND assignedDate >= '2025-01-01' AND rowid % 10 = 0`,
            made.collectionId,
          );
          await page.reload();
          await timelineComplete(page);
          await page.locator(".block-card[data-block-id]").first().waitFor();
          await readFarBack(page, 60);

          await page.getByRole("button", { name: "Choose collection" }).click();
          await page.getByRole("menuitemradio", { name: "Reading" }).click();
          await page.getByRole("button", { name: "Choose collection" }).filter({ hasText: "Reading" }).waitFor();
          await settle(page);
          // The view starts with today's placeholder, the first entry of the list.
          const month = todayMonth();
          const state = await page.evaluate(() => ({
            scrollY: window.scrollY,
            focus: document.activeElement?.closest("[data-block-id]")?.getAttribute("data-block-id") ?? document.activeElement?.tagName,
          }));
          check((await headerMonth(page)) === month, `the header shows ${await headerMonth(page)}, not ${month}; scrolled to ${state.scrollY}`);
          check(state.scrollY === 0, `the view opened ${state.scrollY} px down`);
          check(state.focus === "__placeholder__", `the focus is on ${state.focus}`);
          const top = await topCard(page);
          check(top?.id === "__placeholder__", `${JSON.stringify(top)} is at the top`);
          await screenshot(page, "collection-switch-top");
          noProblems(problems);
        }),
    ],
    [
      "the line being typed stays clear of the fixed header",
      () =>
        withApp({ host: {}, browser: {} }, async ({ host, browser }) => {
          seed(host);
          const { page, problems } = await openPage(browser, host);
          const before = await readFarBack(page, 20);
          const editor = page.locator(`[data-block-id="${before.id}"] .cm-content`);
          await editor.click();
          await page.keyboard.press("Control+End");
          // The window scrolls on until the card's last line is under the header.
          await page.evaluate((id) => {
            const lines = document.querySelectorAll(`[data-block-id="${CSS.escape(id)}"] .cm-line`);
            const last = lines[lines.length - 1].getBoundingClientRect();
            const header = document.querySelector(".timeline-header").getBoundingClientRect().bottom;
            window.scrollBy({ top: last.top - header / 2, behavior: "instant" });
          }, before.id);
          await settle(page);
          await page.keyboard.type(" zqx");
          await eventually(async () => (await editor.textContent()).endsWith(" zqx"), 5_000, "the typed text");
          await settle(page);
          const place = await page.evaluate((id) => {
            const lines = [...document.querySelectorAll(`[data-block-id="${CSS.escape(id)}"] .cm-line`)];
            const typed = lines.find((l) => l.textContent.endsWith(" zqx")).getBoundingClientRect();
            return { top: typed.top, header: document.querySelector(".timeline-header").getBoundingClientRect().bottom };
          }, before.id);
          check(place.top >= place.header, `the typed line stands at ${place.top} px, under the header that ends at ${place.header} px`);
          noProblems(problems);
        }),
    ],
  ],
  { timeoutMs: 240_000 },
);

async function setFontSize(page, size) {
  await page.getByRole("button", { name: "Open settings" }).click();
  await page.getByLabel("Font Size").selectOption(size);
  await page.getByRole("button", { name: "Close settings" }).click();
  await page.getByLabel("Font Size").waitFor({ state: "detached" });
}
