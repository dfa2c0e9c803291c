// The settings dialog in Chromium against the headless host: every control and the
// local-storage key it writes, the hidden developer mode and its reset, the AI tools section
// with its setup texts and the clipboard, and the version and release-notes link.
import { check, command, eventually, notSeeded, openPage, recordOpenedLinks, runCases, screenshot, sql, timelineComplete, withApp } from "../support/host.mjs";
import { makeBlocks, openSettings, startReleaseServer, storage, unrelatedPublicKey } from "./panelsHarness.mjs";

const opened = recordOpenedLinks();
const noProblems = (problems) => check(problems.length === 0, `the page reported errors: ${problems.join("; ")}`);

// Answers every native prompt of the page with the next of `answers` and records its text.
function promptAnswers(page, answers) {
  const seen = [];
  page.on("dialog", async (d) => {
    seen.push(`${d.type()}: ${d.message()}`);
    const accept = answers.length ? answers.shift() : true;
    await (accept ? d.accept() : d.dismiss());
  });
  return seen;
}

await runCases([
  [
    "each appearance and deletion control writes its key, and the dialog reads the switches again when opened",
    () =>
      withApp({ host: {}, browser: {} }, async ({ host, browser }) => {
        const { page, problems } = await openPage(browser, host);
        const dialog = await openSettings(page);
        await screenshot(page, "settings-light");
        const isDark = () => page.evaluate(() => document.documentElement.classList.contains("dark"));
        // [option, stored themeMode, dark afterwards]; the browser's scheme is light.
        for (const [label, mode, dark] of [
          ["Dark", "dark", true],
          ["Light", "light", false],
          ["Auto", "auto", false],
        ]) {
          await dialog.getByRole("radio", { name: new RegExp(`^${label}`) }).check({ force: true });
          await eventually(async () => (await storage(page, "themeMode")) === mode && (await isDark()) === dark, 5000, `theme ${mode}`);
        }
        check((await dialog.getByText("Light", { exact: true }).count()) >= 1, "the Auto option names the system scheme");

        for (const [option, value, px] of [
          ["Large", "large", "19px"],
          ["Small", "small", "15px"],
          ["Medium", "medium", "17px"],
        ]) {
          await dialog.getByLabel("Font Size").selectOption({ label: option });
          await eventually(
            async () =>
              (await storage(page, "fontSize")) === value &&
              (await page.evaluate(() => document.documentElement.style.fontSize)) === px,
            5000,
            `font size ${value}`,
          );
        }

        const switches = [
          ["Skip delete confirmation", "qor-configuration-skip-delete-confirmation"],
          ["Disable backspace block delete", "qor-configuration-disable-backspace-delete"],
        ];
        for (const [label, key] of switches) {
          const control = dialog.getByRole("switch", { name: label });
          check((await control.getAttribute("aria-checked")) === "false", `${label} starts on`);
          await control.click();
          check((await control.getAttribute("aria-checked")) === "true" && (await storage(page, key)) === "true", `${label} on`);
          await control.click();
          check((await control.getAttribute("aria-checked")) === "false" && (await storage(page, key)) === "false", `${label} off`);
        }
        // A value stored behind the closed dialog shows at the next opening.
        await page.keyboard.press("Escape");
        await dialog.waitFor({ state: "hidden" });
        await page.evaluate((keys) => keys.forEach((k) => localStorage.setItem(k, "true")), switches.map(([, k]) => k));
        await openSettings(page);
        for (const [label] of switches) {
          check((await dialog.getByRole("switch", { name: label }).getAttribute("aria-checked")) === "true", `${label} not read again`);
        }
        // The skip switch takes effect: deleting a block asks nothing.
        await page.getByRole("button", { name: "Close settings" }).click();
        const [, second] = await makeBlocks(page, [{ content: "keep" }, { content: "drop" }]);
        await page.locator(`[data-block-id="${second}"]`).hover();
        await page.locator(`[data-block-id="${second}"]`).getByRole("button", { name: "Delete block" }).click();
        await eventually(() => sql(host.db, "SELECT 1 FROM blocks WHERE blockId = ?", second).length === 0, 10_000, "the deletion without a prompt");
        noProblems(problems);
      }),
  ],
  [
    "ten quick clicks on Font Size open the developer mode; it stays after a reload; reset asks first",
    () =>
      withApp({ host: {}, browser: {} }, async ({ host, browser }) => {
        const { page, problems } = await openPage(browser, host);
        await makeBlocks(page, [{ content: "one" }, { content: "two" }]);
        const prompts = promptAnswers(page, [false, true]);
        let dialog = await openSettings(page);
        const label = dialog.getByText("Font Size", { exact: true });
        const developer = dialog.getByRole("heading", { name: "🛠️ Developer Mode" });
        for (let i = 0; i < 9; i++) await label.click();
        check((await developer.count()) === 0, "nine clicks opened the developer mode");
        // A pause of more than 2 s starts the count again: nine more are not enough. The pause is
        // the case itself.
        await page.waitForTimeout(2100);
        for (let i = 0; i < 9; i++) await label.click();
        check((await developer.count()) === 0, "the pause did not restart the count");
        await label.click();
        await developer.waitFor();
        check((await storage(page, "qor-configuration-developer-mode")) === "true", "developer mode not stored");
        await screenshot(page, "settings-developer-mode");

        await page.reload();
        await timelineComplete(page);
        dialog = await openSettings(page);
        await developer.waitFor();
        // Cancelled: nothing is deleted.
        await dialog.getByRole("button", { name: "Reset All Data" }).click();
        await eventually(() => prompts.length === 1, 5000, "the confirmation");
        check(prompts[0] === "confirm: This will delete ALL local data. Are you sure?", prompts[0]);
        check(sql(host.db, `SELECT COUNT(*) AS n FROM blocks WHERE ${notSeeded}`)[0].n === 2, "a cancelled reset deleted blocks");
        // Confirmed: the data is gone and the alert says to restart.
        const deviceId = sql(host.db, "SELECT value FROM app_settings WHERE key = 'device_id'")[0]?.value;
        await dialog.getByRole("button", { name: "Reset All Data" }).click();
        await eventually(() => prompts.length === 3, 10_000, "the reset's alert");
        check(prompts[2] === "alert: Data reset complete. Please restart the app.", prompts[2]);
        check(sql(host.db, "SELECT COUNT(*) AS n FROM blocks")[0].n === 0, "the reset left blocks");
        check(sql(host.db, "SELECT value FROM app_settings WHERE key = 'device_id'")[0]?.value === deviceId, "the reset lost the settings");
        await dialog.getByRole("button", { name: "Reset All Data" }).waitFor();

        await dialog.getByRole("button", { name: "Disable Developer Mode" }).click();
        await developer.waitFor({ state: "hidden" });
        check((await storage(page, "qor-configuration-developer-mode")) === "false", "developer mode still stored");
        // The count starts from zero again.
        for (let i = 0; i < 9; i++) await label.click();
        check((await developer.count()) === 0, "the counter kept old clicks");
        noProblems(problems);
      }),
  ],
  [
    "the AI tools switch reaches the database; the setup texts name this executable and copy to the clipboard",
    () =>
      withApp({ host: {}, browser: {} }, async ({ host, browser }) => {
        const { page, problems } = await openPage(browser, host);
        await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(host.url).origin });
        const setup = await command(page, "mcp_get_setup");
        const dialog = await openSettings(page);
        const toggle = dialog.getByRole("switch", { name: "Allow AI tools to read notes" });
        await toggle.waitFor();
        check((await toggle.getAttribute("aria-checked")) === "false", "AI tools start allowed");
        check((await dialog.getByText("Run once in a terminal.").count()) === 0, "instructions show while off");
        await toggle.click();
        await eventually(async () => (await toggle.getAttribute("aria-checked")) === "true", 5000, "the switch on");
        check(sql(host.db, "SELECT value FROM app_settings WHERE key = 'mcp_enabled'")[0]?.value === "true", "mcp_enabled not stored");

        // The test host runs from the build folder, which is not a lasting place.
        check(setup.stableLocation === false, "the build folder counts as a lasting place");
        await dialog.getByText("Install Morvik in ~/.local/opt/morvik or from a package, and reopen it first.").waitFor();
        const quoted = `'${setup.executablePath.replaceAll("'", "'\\''")}'`;
        const commandLine = `claude mcp add --scope user morvik -- ${quoted} --mcp`;
        check((await dialog.locator(".copy-text").textContent()) === commandLine, "the command line");
        const copy = dialog.getByRole("button", { name: "Copy Claude Code command" });
        await copy.click();
        await eventually(async () => (await copy.textContent()) === "Copied", 2000, "Copied");
        check((await page.evaluate(() => navigator.clipboard.readText())) === commandLine, "the clipboard holds another text");
        await eventually(async () => (await copy.textContent()) === "Copy", 4000, "the button back to Copy");
        await screenshot(page, "settings-mcp");

        await dialog.getByRole("tab", { name: "Other apps" }).click();
        const config = JSON.parse(await dialog.locator(".copy-text").textContent());
        check(JSON.stringify(config) === JSON.stringify({ mcpServers: { morvik: { command: setup.executablePath, args: ["--mcp"] } } }), "the config text");
        await dialog.getByRole("button", { name: "Copy MCP config" }).click();
        check(JSON.parse(await page.evaluate(() => navigator.clipboard.readText())).mcpServers.morvik.command === setup.executablePath, "config copy");

        await toggle.click();
        await eventually(async () => (await toggle.getAttribute("aria-checked")) === "false", 5000, "the switch off");
        check(sql(host.db, "SELECT value FROM app_settings WHERE key = 'mcp_enabled'")[0]?.value === "false", "mcp_enabled still true");
        check((await dialog.locator(".copy-text").count()) === 0, "instructions show after turning off");
        noProblems(problems);
      }),
  ],
  [
    "the update area: no update, a failed check, a newer release and a refused install that leaves the app running",
    async () => {
      const files = {};
      const releases = await startReleaseServer(files);
      const pubkey = unrelatedPublicKey();
      try {
        await withApp({ host: { updater: { endpoint: `${releases.base}/latest.json`, pubkey } }, browser: {} }, async ({ host, browser }) => {
          const { page, problems } = await openPage(browser, host);
          const dialog = await openSettings(page);
          await dialog.getByText("v0.2.5", { exact: true }).waitFor();
          const status = dialog.locator(".about-status");
          const release = (version, extra = {}) =>
            JSON.stringify({
              version,
              notes: "Notes",
              pub_date: "2026-12-20T10:00:00Z",
              platforms: { "linux-x86_64": { signature: Buffer.from("not a signature").toString("base64"), url: `${releases.base}/morvik.tar.gz` } },
              ...extra,
            });

          // Without an update the link opens this version's notes.
          const before = opened().length;
          await dialog.getByRole("button", { name: "Release notes" }).click();
          await eventually(() => opened().length === before + 1, 5000, "the opened link");
          check(opened().at(-1) === "https://morvik.io/releases/#v0.2.5", `opened ${opened().at(-1)}`);

          files["/latest.json"] = { status: 200, body: release("0.2.5") };
          await dialog.getByRole("button", { name: "Check for Updates" }).click();
          await eventually(async () => (await status.textContent()) === "No updates available", 10_000, "no update");

          files["/latest.json"] = { status: 500, body: "busy" };
          await dialog.getByRole("button", { name: "Check for Updates" }).click();
          await eventually(async () => ((await status.textContent()) ?? "").startsWith("Failed to check for updates: "), 10_000, "the failed check");
          check((await dialog.getByText(/^New version available/).count()) === 0, "a failed check offers an update");

          files["/latest.json"] = { status: 200, body: release("0.3.0") };
          files["/morvik.tar.gz"] = { status: 200, body: Buffer.from("not really an archive") };
          await dialog.getByRole("button", { name: "Check for Updates" }).click();
          await dialog.getByText("New version available: 0.3.0").waitFor({ timeout: 10_000 });
          await screenshot(page, "settings-update-available");
          await dialog.getByRole("button", { name: "What's new in 0.3.0" }).click();
          await eventually(() => opened().at(-1) === "https://morvik.io/releases/#v0.3.0", 5000, "the new version's notes");

          // The test host is no self-updating install (and the archive is not signed by the
          // release key): nothing is installed, the app keeps running and offers the install again.
          const install = dialog.getByRole("button", { name: "Install Update and Restart" });
          await install.click();
          await eventually(async () => ((await status.textContent()) ?? "").startsWith("Failed to install update: "), 20_000, "the refused install");
          await install.waitFor();
          check(await install.isEnabled(), "the install is not offered again");
          await screenshot(page, "settings-update-refused");
          check(
            problems.every((p) => p.startsWith("Failed to check for updates:") || p.startsWith("Update installation failed:")),
            `the page reported errors: ${problems.join("; ")}`,
          );
        });
      } finally {
        await releases.stop();
      }
    },
  ],
]);
