// Browser test: the real front end in Debian's Chromium against the real back end, served by
// the headless host (`morvik_test_host --serve 0`). The page must draw the timeline, and its
// bridge must need the token and answer commands.
//
// Environment: MORVIK_TEST_HOST (the host executable), MORVIK_TEST_OUTPUT (where the
// screenshot goes; optional).
import { execFileSync } from "node:child_process";
import { check, openPage, runCases, screenshot, withApp } from "./support/host.mjs";

async function pageAndBridge() {
  await withApp({}, async ({ host, browser }) => {
    const { page, problems } = await openPage(browser, host);
    check((await page.title()) === "Quenlow Notes", "the page has the wrong title");

    // The timeline is drawn once the first list load through the bridge has ended.
    await page.locator('[data-block-id="__placeholder__"]').waitFor({ timeout: 30_000 });
    const settings = await page.evaluate(
      () => new Promise((resolve) => {
        const token = new URLSearchParams(location.hash.slice(1)).get("token");
        const ws = new WebSocket(`ws://${location.host}/bridge?token=${encodeURIComponent(token)}`);
        ws.onopen = () => ws.send(JSON.stringify({ id: 1, cmd: "get_app_settings", args: {} }));
        ws.onmessage = (e) => { ws.close(); resolve(JSON.parse(e.data)); };
      }),
    );
    check(/^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(settings.ok?.device_id),
      `device_id is not a UUID v7: ${JSON.stringify(settings)}`);
    const stored = execFileSync("sqlite3", [host.db, "SELECT value FROM app_settings WHERE key = 'device_id'"]).toString().trim();
    check(stored === settings.ok.device_id, `the bridge answers ${settings.ok.device_id}, the database holds ${stored}`);

    check(problems.length === 0, `the page reported errors: ${problems.join("; ")}`);

    // The bridge's WebSocket: the token is required, and a shell operation is answered.
    const probe = await page.evaluate(async (base) => {
      const open = (query) =>
        new Promise((resolve) => {
          const ws = new WebSocket(`${base.replace("http", "ws")}/bridge${query}`);
          ws.onopen = () => resolve(ws);
          ws.onerror = () => resolve(null);
        });
      const refused = (await open("?token=wrong")) === null;
      const ws = await open(`?token=${new URLSearchParams(location.hash.slice(1)).get("token")}`);
      const answer = await new Promise((resolve) => {
        ws.onmessage = (e) => resolve(JSON.parse(e.data));
        ws.send(JSON.stringify({ id: 7, cmd: "plugin:app|version", args: {} }));
      });
      ws.close();
      return { refused, answer };
    }, new URL(host.url).origin);
    check(probe.refused, "a WebSocket without the token was accepted");
    check(probe.answer.id === 7 && probe.answer.ok === "0.2.5", `version answer ${JSON.stringify(probe.answer)}`);

    await screenshot(page, "browser-page");
  });
}

await runCases([["the timeline is drawn and the bridge answers", pageAndBridge]]);
