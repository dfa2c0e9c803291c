// The sync section against our sync server on 127.0.0.1 with two headless hosts, each in a
// browser of its own: turning sync on and the recovery code, adding the second device by the
// code the QR image holds, joining by code, recovering with the recovery code, turning off,
// and a pairing code that outlives a failed status check.
import { check, eventually, launchBrowser, openPage, runCases, screenshot, sql, startHost } from "../support/host.mjs";
import { decodeQr, makeBlocks, openSettings, startSyncServer } from "./panelsHarness.mjs";

const CODE = /^[0-9A-HJKMNP-TV-Z]{4}(-[0-9A-HJKMNP-TV-Z]{4}){6}$/;
const noProblems = (problems) => check(problems.length === 0, `the page reported errors: ${problems.join("; ")}`);

// One device: a host on the sync server and a browser showing it, with its prompts accepted.
async function device(server, name, auth = "allow") {
  const host = await startHost({ auth, syncServer: server.url });
  const browser = await launchBrowser();
  const { page, problems } = await openPage(browser, host);
  await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(host.url).origin });
  const prompts = [];
  page.on("dialog", async (d) => {
    prompts.push(d.message());
    await d.accept();
  });
  return {
    name,
    host,
    page,
    problems,
    prompts,
    section: page.locator(".sync-section"),
    async stop() {
      await browser.close();
      const code = await host.stop();
      check(code === 0, `the ${name} host ended with ${code}`);
    },
  };
}

const badge = (d) => d.section.locator(".sync-badge-state");

async function enterCode(d, typed) {
  const dialog = d.page.getByRole("dialog", { name: /^Enter/ });
  await dialog.waitFor();
  const input = dialog.getByRole("textbox");
  await input.click();
  await d.page.keyboard.type(typed);
  await dialog.getByRole("button", { name: "Join" }).click();
  await dialog.waitFor({ state: "hidden", timeout: 30_000 });
}

await runCases(
  [
    [
      "turn on, add a device by its QR code, join, recover and turn off",
      async () => {
        const server = await startSyncServer();
        const devices = [];
        try {
          const a = await device(server, "first");
          devices.push(a);
          const b = await device(server, "second");
          devices.push(b);
          const [note] = await makeBlocks(a.page, [{ content: "written on the first device" }]);

          // Turn on: the recovery code shows at once.
          await openSettings(a.page);
          await a.section.getByText("End-to-end encrypted: notes are encrypted on this device; the server can't read them.").waitFor();
          await screenshot(a.page, "sync-off");
          await a.section.getByRole("button", { name: "Turn on sync" }).click();
          const recovery = a.page.getByRole("dialog", { name: "Your Recovery Code" });
          await recovery.waitFor({ timeout: 30_000 });
          const recoveryCode = (await recovery.getByLabel("Recovery code").textContent()).trim();
          check(CODE.test(recoveryCode), `recovery code ${recoveryCode}`);
          await recovery.getByRole("button", { name: "Copy recovery code" }).click();
          await recovery.getByRole("button", { name: "Copied ✓" }).waitFor();
          check((await a.page.evaluate(() => navigator.clipboard.readText())) === recoveryCode, "the copied recovery code");
          await screenshot(a.page, "sync-recovery-code");
          await recovery.getByRole("button", { name: "Done" }).click();
          await eventually(async () => (await badge(a).textContent()) === "Online", 20_000, "the first device online");
          await a.section.getByText("This device").waitFor();
          await screenshot(a.page, "sync-on");

          // Add a device: the QR image holds the code shown beside it.
          await a.section.getByRole("button", { name: "Add a device" }).click();
          const add = a.page.getByRole("dialog", { name: "Add a Device" });
          const qr = add.getByRole("img", { name: "Pairing QR code" });
          await qr.waitFor({ timeout: 20_000 });
          check((await qr.locator("svg").count()) === 0, "the QR code was inserted as markup");
          const code = (await add.getByLabel("Pairing code").textContent()).trim();
          check(CODE.test(code), `pairing code ${code}`);
          const scanned = decodeQr(await qr.locator("img").getAttribute("src"));
          check(scanned.replaceAll("-", "") === code.replaceAll("-", ""), `the QR code holds ${scanned}, not ${code}`);
          await add.getByText(/^Expires in \d+:\d\d$/).waitFor();
          await screenshot(a.page, "sync-add-device");

          // The second device joins with the code, typed loosely.
          await openSettings(b.page);
          await b.section.getByRole("button", { name: "Join from another device" }).click();
          await enterCode(b, code.toLowerCase().replaceAll("-", " ").replaceAll("0", "o"));
          await add.getByText(/ joined ✓$/).waitFor({ timeout: 20_000 });
          await add.getByText("It will start syncing your notes shortly.").waitFor();
          await screenshot(a.page, "sync-device-joined");
          await add.getByRole("button", { name: "Done" }).click();
          await eventually(async () => (await badge(b).textContent()) === "Online", 20_000, "the second device online");
          await eventually(
            () => sql(b.host.db, "SELECT content FROM blocks WHERE blockId = ?", note)[0]?.content === "written on the first device",
            30_000,
            "the first device's note on the second",
          );
          // A device that joined by pairing code has no recovery code to show.
          await b.section.getByRole("button", { name: "Show recovery code" }).click();
          await b.section.getByText(/^This device was added with a pairing code/).waitFor();
          check((await b.page.getByRole("dialog", { name: "Your Recovery Code" }).count()) === 0, "a recovery code shows");
          await screenshot(b.page, "sync-joined-by-code");

          // Turn off on the second device, after the confirmation.
          await b.section.getByRole("button", { name: "Turn off sync" }).click();
          await b.section.getByRole("button", { name: "Turn on sync" }).waitFor({ timeout: 20_000 });
          check(b.prompts.at(-1)?.startsWith("Turn off sync on this device?\n\nThis device will be signed out"), `prompt ${b.prompts.at(-1)}`);
          check((await badge(b).count()) === 0, "a badge shows while sync is off");
          check(sql(b.host.db, "SELECT COUNT(*) AS n FROM blocks WHERE blockId = ?", note)[0].n === 1, "turning off lost notes");
          await screenshot(b.page, "sync-turned-off");

          // Recovery: the second device joins again with the recovery code and keeps it.
          await b.section.getByRole("button", { name: "Lost all your devices? Use recovery code" }).click();
          await b.page.getByRole("dialog", { name: "Enter Recovery Code" }).waitFor();
          await enterCode(b, recoveryCode);
          await eventually(async () => (await badge(b).textContent()) === "Online", 20_000, "the recovered device online");
          await b.section.getByRole("button", { name: "Show recovery code" }).click();
          const shown = b.page.getByRole("dialog", { name: "Your Recovery Code" });
          await shown.waitFor();
          check((await shown.getByLabel("Recovery code").textContent()).trim() === recoveryCode, "the recovered device's code");
          await screenshot(b.page, "sync-recovered");
          await shown.getByRole("button", { name: "Done" }).click();

          for (const d of devices) noProblems(d.problems);
        } finally {
          for (const d of devices) await d.stop();
          await server.stop();
        }
      },
    ],
    [
      "the recovery code and a pairing code need the vault's authentication",
      async () => {
        const server = await startSyncServer();
        let a;
        try {
          a = await device(server, "refusing", "deny");
          await openSettings(a.page);
          await a.section.getByRole("button", { name: "Turn on sync" }).click();
          const recovery = a.page.getByRole("dialog", { name: "Your Recovery Code" });
          await recovery.waitFor({ timeout: 30_000 });
          await recovery.getByRole("button", { name: "Done" }).click();
          await a.section.getByRole("button", { name: "Show recovery code" }).click();
          await a.section.getByText("Your identity could not be confirmed, so the recovery code stays hidden.").waitFor();
          check((await a.page.getByRole("dialog", { name: "Your Recovery Code" }).count()) === 0, "the code showed");
          await screenshot(a.page, "sync-recovery-code-refused");
          await a.section.getByRole("button", { name: "Add a device" }).click();
          const add = a.page.getByRole("dialog", { name: "Add a Device" });
          await add.getByText("Your identity could not be confirmed, so no pairing code was created.").waitFor();
          check((await add.getByLabel("Pairing code").count()) === 0, "a pairing code showed");
          await screenshot(a.page, "sync-pairing-refused");
        } finally {
          await a?.stop();
          await server.stop();
        }
      },
    ],
    [
      "a pairing code stays shown when a status check fails, and a wrong code is refused",
      async () => {
        const server = await startSyncServer();
        const devices = [];
        try {
          const a = await device(server, "first");
          devices.push(a);
          await openSettings(a.page);
          // The code field: foreign letters, a paste that is too long, and a code the server
          // does not know.
          await a.section.getByRole("button", { name: "Join from another device" }).click();
          const entry = a.page.getByRole("dialog", { name: "Enter Code" });
          const input = entry.getByRole("textbox", { name: "Code" });
          const join = entry.getByRole("button", { name: "Join" });
          await input.waitFor();
          await input.click();
          await a.page.keyboard.type("abcu");
          await entry.getByText("The code contains characters that aren't used in codes.").waitFor();
          check(await join.isDisabled(), "Join takes a foreign letter");
          await input.fill("");
          await a.page.evaluate(() => navigator.clipboard.writeText("ABCD 0123 EFGH 4567 JKMN 89PQ RSTV W"));
          await input.focus();
          await a.page.keyboard.press("Control+v");
          await entry.getByText("The code is too long.").waitFor();
          check((await input.inputValue()) === "ABCD-0123-EFGH-4567-JKMN-89PQ-RSTV-W", `pasted ${await input.inputValue()}`);
          await a.page.keyboard.press("Backspace");
          check((await input.inputValue()) === "ABCD-0123-EFGH-4567-JKMN-89PQ-RSTV" && (await join.isEnabled()), "a whole code");
          await join.click();
          const refused = entry.getByRole("alert");
          await eventually(async () => (await refused.count()) === 1 && ((await refused.textContent()) ?? "").length > 0, 20_000, "the refusal");
          // The back end's sentence, unchanged: this code's check symbols do not match.
          check((await refused.textContent()) === "This code isn't valid. Check for typos.", `refused with ${await refused.textContent()}`);
          await entry.getByRole("button", { name: "Cancel" }).click();
          await a.section.getByRole("button", { name: "Turn on sync" }).waitFor();

          await a.section.getByRole("button", { name: "Turn on sync" }).click();
          await a.page.getByRole("dialog", { name: "Your Recovery Code" }).getByRole("button", { name: "Done" }).click();
          await a.section.getByRole("button", { name: "Add a device" }).click();
          const add = a.page.getByRole("dialog", { name: "Add a Device" });
          await add.getByRole("img", { name: "Pairing QR code" }).waitFor({ timeout: 20_000 });

          // The server goes away: the checks fail, yet the code is still valid until it expires.
          await server.stop();
          // Time deliberately let pass, for several failed checks: none may expire the code.
          await a.page.waitForTimeout(5000);
          check((await add.getByText("Code expired").count()) === 0, "a failed check expired the code");
          await add.getByRole("img", { name: "Pairing QR code" }).waitFor();
          await add.getByRole("button", { name: "Close", exact: true }).click();
          await add.waitFor({ state: "hidden" });
          // Everything but pairing-status failures are shown as the back end's text.
          check(a.problems.every((p) => p.startsWith("Pairing status check failed:")), `page errors: ${a.problems.join("; ")}`);
        } finally {
          for (const d of devices) await d.stop();
          await server.stop();
        }
      },
    ],
  ],
  { timeoutMs: 240_000 },
);
