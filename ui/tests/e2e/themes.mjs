// Both themes, tried in every dialog and menu: each enabled button's label must stand out from
// what lies behind it by at least 4.5:1 (WCAG AA for text), native pop-ups take the theme's
// colour scheme, and a dark theme is dark from the first frame. Screenshots of every dialog in
// both themes go to the test output folder. Real back end and our sync server on 127.0.0.1.
import { check, launchBrowser, openPage, runCases, screenshot, startHost } from "../support/host.mjs";
import { makeBlocks, openSettings, startSyncServer } from "./panelsHarness.mjs";

const AA_TEXT = 4.5;

// Every visible, enabled control with a text label inside `scope`, with the contrast of its
// label against the colours behind it (backgrounds composited up the tree, opacity included).
function labelContrasts(scope) {
  const parse = (text) => {
    const m = /rgba?\(([^)]+)\)/.exec(text);
    if (!m) return null;
    const p = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
    return { r: p[0], g: p[1], b: p[2], a: p.length > 3 ? p[3] : 1 };
  };
  const over = (top, under) => ({
    r: top.r * top.a + under.r * (1 - top.a),
    g: top.g * top.a + under.g * (1 - top.a),
    b: top.b * top.a + under.b * (1 - top.a),
    a: 1,
  });
  const channel = (v) => {
    const c = v / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  const luminance = (c) => 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
  const behind = (el) => {
    const layers = [];
    for (let e = el; e; e = e.parentElement) {
      const bg = parse(getComputedStyle(e).backgroundColor);
      if (bg && bg.a > 0) layers.push(bg);
      if (bg && bg.a >= 1) break;
    }
    let colour = { r: 255, g: 255, b: 255, a: 1 };
    for (const layer of layers.reverse()) colour = over(layer, colour);
    return colour;
  };
  const opacity = (el) => {
    let o = 1;
    for (let e = el; e; e = e.parentElement) o *= Number(getComputedStyle(e).opacity);
    return o;
  };
  const root = typeof scope === "string" ? document.querySelector(scope) : document.body;
  const controls = root.querySelectorAll('button, [role="menuitem"], [role="menuitemcheckbox"], [role="menuitemradio"], a[href]');
  const out = [];
  for (const el of controls) {
    const text = (el.innerText ?? "").trim();
    const box = el.getBoundingClientRect();
    if (!text || el.disabled || box.width === 0 || box.height === 0) continue;
    if (getComputedStyle(el).visibility === "hidden") continue;
    const fg = parse(getComputedStyle(el).color);
    if (!fg) {
      out.push({ text, ratio: 0, colour: getComputedStyle(el).color });
      continue;
    }
    const bg = behind(el);
    const shown = over({ ...fg, a: fg.a * opacity(el) }, bg);
    const [hi, lo] = [luminance(shown), luminance(bg)].sort((x, y) => y - x);
    out.push({ text, ratio: Math.round(((hi + 0.05) / (lo + 0.05)) * 100) / 100, colour: getComputedStyle(el).color });
  }
  return out;
}

async function checkContrast(page, where, scope, failures) {
  const found = await page.evaluate(labelContrasts, scope ?? null);
  check(found.length > 0, `no labelled buttons found in ${where}`);
  for (const f of found) if (f.ratio < AA_TEXT) failures.push(`${where}: "${f.text}" ${f.ratio}:1 (${f.colour})`);
}

// The code field shows its placeholder and a whole code of the widest letters without
// scrolling, in a monospace font.
async function checkCodeFieldFits(field) {
  const empty = await field.evaluate((el) => {
    const style = getComputedStyle(el);
    const context = document.createElement("canvas").getContext("2d");
    context.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
    const room = el.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    return { family: style.fontFamily, placeholder: context.measureText(el.placeholder).width, room };
  });
  check(/monospace/.test(empty.family), `the code field's font is ${empty.family}`);
  check(empty.placeholder <= empty.room, `the placeholder needs ${empty.placeholder} px, the field has ${empty.room}`);
  await field.click();
  await field.pressSequentially("MWMWMWMWMWMWMWMWMWMWMWMWMWMW");
  const typed = await field.evaluate((el) => ({ value: el.value, scroll: el.scrollWidth, client: el.clientWidth }));
  check(typed.value.length === 34, `the field holds ${JSON.stringify(typed.value)}`);
  check(typed.scroll <= typed.client, `a whole code scrolls the field: ${typed.scroll} px in ${typed.client}`);
}

async function themeTour(scheme) {
  const server = await startSyncServer();
  const host = await startHost({ auth: "allow", syncServer: server.url });
  const browser = await launchBrowser({ colorScheme: scheme });
  const failures = [];
  try {
    const { page, problems } = await openPage(browser, host);
    page.on("dialog", (d) => d.accept());
    check((await page.evaluate(() => document.documentElement.classList.contains("dark"))) === (scheme === "dark"), `the page is not ${scheme}`);
    const shot = (name) => screenshot(page, `theme-${scheme}-${name}`);
    const [first] = await makeBlocks(page, [{ content: "first note" }, { content: "second note" }]);
    const card = page.locator(`.block-card[data-block-id="${first}"]`);
    await card.locator(".cm-content").click();
    await checkContrast(page, "timeline", null, failures);

    // A code box: its language selector's pop-up is drawn in the theme's scheme.
    await page.keyboard.press("Control+End");
    await page.keyboard.press("Enter");
    await page.keyboard.type("```");
    const selector = card.locator(".language-selector");
    await selector.waitFor();
    const scheme_ = await selector.evaluate((e) => getComputedStyle(e).colorScheme);
    check(scheme_ === scheme, `the language selector's pop-up scheme is ${scheme_}`);
    await checkContrast(page, "code box", `.block-card[data-block-id="${first}"]`, failures);

    await page.mouse.move(1, 1);
    await card.hover();
    await card.getByRole("button", { name: "Vault · collections" }).click();
    await page.locator(".block-meta-menu").waitFor();
    await checkContrast(page, "card menu", ".block-meta-menu", failures);
    await shot("card-menu");
    await page.keyboard.press("Escape");

    await page.getByRole("button", { name: "Choose collection" }).click();
    const picker = page.getByRole("menu");
    await picker.waitFor();
    await checkContrast(page, "collection picker", '[role="menu"]', failures);
    await shot("collection-picker");
    await page.keyboard.press("Escape");

    await page.mouse.move(1, 1);
    await card.hover();
    await card.getByRole("button", { name: "Delete block" }).click();
    const del = page.getByRole("dialog", { name: "Delete Block" });
    await del.waitFor();
    await checkContrast(page, "delete dialog", '[role="dialog"]', failures);
    await shot("delete-dialog");
    await del.getByRole("button", { name: "Cancel" }).click();

    const settings = await openSettings(page);
    await checkContrast(page, "settings", '[role="dialog"]', failures);
    await shot("settings");
    const sync = page.locator(".sync-section");
    await sync.getByRole("button", { name: "Join from another device" }).click();
    const entry = page.getByRole("dialog", { name: /^Enter/ });
    await entry.waitFor();
    await checkContrast(page, "code entry", '[aria-labelledby="join-device-title"]', failures);
    await shot("code-entry");
    await checkCodeFieldFits(entry.getByRole("textbox"));
    await shot("code-entry-typed");
    await entry.getByRole("button", { name: "Cancel" }).click();
    await entry.waitFor({ state: "hidden" });

    await sync.getByRole("button", { name: "Turn on sync" }).click();
    const recovery = page.getByRole("dialog", { name: "Your Recovery Code" });
    await recovery.waitFor({ timeout: 30_000 });
    await checkContrast(page, "recovery code", '[aria-labelledby="recovery-code-title"]', failures);
    await shot("recovery-code");
    await recovery.getByRole("button", { name: "Done" }).click();
    await recovery.waitFor({ state: "hidden" });

    await sync.getByRole("button", { name: "Add a device" }).click();
    const add = page.getByRole("dialog", { name: "Add a Device" });
    await add.getByLabel("Pairing code").waitFor({ timeout: 20_000 });
    await checkContrast(page, "add a device", '[aria-labelledby="add-device-title"]', failures);
    await shot("add-device");
    await page.keyboard.press("Escape");
    await add.waitFor({ state: "hidden" });
    await checkContrast(page, "settings with sync on", '[role="dialog"]', failures);
    await shot("settings-sync-on");
    check(await settings.isVisible(), "the settings dialog closed");
    check(failures.length === 0, `labels below ${AA_TEXT}:1 in the ${scheme} theme:\n${failures.join("\n")}`);
    check(problems.length === 0, `the page reported errors: ${problems.join("; ")}`);
  } finally {
    await browser.close();
    await host.stop();
    await server.stop();
  }
}

// The theme class is in place at the first frame, before the interface has loaded: a stored
// dark mode and a dark desktop in "auto" both start dark.
async function darkFromTheFirstFrame() {
  for (const [scheme, stored] of [
    ["dark", null],
    ["light", "dark"],
  ]) {
    const host = await startHost();
    const browser = await launchBrowser({ colorScheme: scheme });
    try {
      const { page } = await openPage(browser, host, {
        before: (p) =>
          p.addInitScript((mode) => {
            if (mode) localStorage.setItem("themeMode", mode);
            requestAnimationFrame(() => {
              const el = document.body ?? document.documentElement;
              window.__firstFrame = { dark: document.documentElement.classList.contains("dark"), bg: getComputedStyle(el).backgroundColor };
            });
          }, stored),
      });
      const first = await page.evaluate(() => window.__firstFrame);
      check(first?.dark === true, `with a ${scheme} desktop and mode ${stored ?? "auto"} the first frame is light: ${JSON.stringify(first)}`);
    } finally {
      await browser.close();
      await host.stop();
    }
  }
}

await runCases([
  ["every dialog and menu in the light theme", () => themeTour("light")],
  ["every dialog and menu in the dark theme", () => themeTour("dark")],
  ["a dark theme is dark from the first frame", darkFromTheFirstFrame],
]);
