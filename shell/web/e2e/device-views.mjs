// End-to-end test of the device views: the built page in Browser mode, in Chromium, against a real
// VelkoraCore with a test extension (fixtures/two-devices) that registers two devices, one of them
// with two outputs. The sidebar's tree and the home cards show both by name; a rename from a row's
// menu reaches the core and the page redraws from "devices-changed"; a device the extension
// removes leaves the tree and the selection moves to the first device left. Screenshots of the
// home page with devices and with none are kept as test artefacts.
//
// Environment (set by the CTest registration): VELKORA_CORE_BIN, VELKORA_WEB_DIST,
// VELKORA_CHROMIUM, VELKORA_E2E_ARTIFACTS.
import { createHash } from "node:crypto";
import { cpSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import {
  connectRpc,
  eventually,
  launchBrowser,
  required,
  startCore,
  startPageServer,
  stopCore,
  withDeadline,
} from "./support.mjs";

const coreBin = required("VELKORA_CORE_BIN");
const dist = resolve(required("VELKORA_WEB_DIST"));
const chromiumBin = required("VELKORA_CHROMIUM");
const artifacts = resolve(required("VELKORA_E2E_ARTIFACTS"));
const fixture = join(dirname(fileURLToPath(import.meta.url)), "fixtures", "two-devices");
const EXTENSION_ID = "e2e.two_devices";
const LAMP = "e2e:lamp";
const STRIP = "e2e:strip";

// The core names plugin and data folders by the first 16 hex digits of the id's SHA-256.
const hashedDir = (id) => createHash("sha256").update(id).digest("hex").slice(0, 16);

function check(condition, message) {
  if (!condition) throw new Error(message);
}

async function main() {
  mkdirSync(artifacts, { recursive: true });
  const root = mkdtempSync(join(tmpdir(), "velkora-e2e-devices-"));
  const config = join(root, "config");
  cpSync(fixture, join(config, "plugins", hashedDir(EXTENSION_ID)), { recursive: true });
  const dataDir = join(config, "data", hashedDir(EXTENSION_ID));
  mkdirSync(dataDir, { recursive: true });

  const server = await startPageServer(dist);
  const pageOrigin = `http://127.0.0.1:${server.address().port}`;
  const core = startCore(coreBin, root, pageOrigin);
  let browser;
  let rpc;
  let page;
  let failed = false;
  const consoleLines = [];
  try {
    const corePort = await withDeadline(core.port, 20_000, "the core's port");
    rpc = await connectRpc(corePort);
    browser = await launchBrowser(chromiumBin);
    page = await browser.newPage({ viewport: { width: 1200, height: 800 }, colorScheme: "light" });
    page.on("console", (message) => consoleLines.push(`${message.type()}: ${message.text()}`));
    await page.goto(`${pageOrigin}/?ws=${encodeURIComponent(`ws://127.0.0.1:${corePort}`)}`);
    await page.locator('[data-connection-state="connected"]').waitFor({ timeout: 20_000 });
    check(core.child.exitCode === null, "the page reached another core, not the one this test started");

    const row = (key) => page.locator(`[role="treeitem"][data-scope-key="${key}"]`);
    const card = (port) => page.locator(`.home-card[data-port="${port}"]`);

    // Both devices, by display name, in the tree and on the home page.
    await row(`dev:${LAMP}`).waitFor({ timeout: 20_000 });
    await row(`dev:${STRIP}`).waitFor({ timeout: 20_000 });
    check((await row(`dev:${LAMP}`).locator(".tree-row-name").textContent()) === "Desk Lamp", "the lamp's row name");
    check((await row(`dev:${STRIP}`).locator(".tree-row-name").textContent()) === "Shelf Strip", "the strip's row name");
    check((await card(LAMP).locator(".home-card-title").textContent()) === "Desk Lamp", "the lamp's card title");
    check((await card(STRIP).locator(".home-card-title").textContent()) === "Shelf Strip", "the strip's card title");
    // Without a picture of their own the cards show the pictures of their types.
    for (const port of [LAMP, STRIP]) {
      const picture = card(port).locator("[data-picture-source]");
      check((await picture.getAttribute("data-picture-source")) === "preset", `the card of ${port} shows its type's picture`);
      await eventually(
        async () => picture.locator("img").evaluate((image) => image.complete && image.naturalWidth > 0),
        5_000,
        `the picture of ${port} to load`,
      );
    }
    // Let the start-up notices settle before the picture is taken.
    await eventually(async () => (await page.locator('[data-notice-id="startup-status"]').count()) === 0, 20_000, "the start-up notice to go");
    await page.waitForTimeout(400);
    await page.screenshot({ path: join(artifacts, "home-with-devices.png") });

    // The strip, with two outputs, opens its output rows on the device page.
    await row(`dev:${STRIP}`).click();
    await row(`out:${STRIP}:left`).waitFor({ timeout: 5_000 });
    await row(`out:${STRIP}:right`).waitFor({ timeout: 5_000 });
    check((await row(`dev:${STRIP}`).getAttribute("aria-selected")) === "true", "the strip row is selected after a click");
    await page.screenshot({ path: join(artifacts, "device-tree-strip-open.png") });

    // Rename from the row menu: the core stores the nickname and the page redraws from its event.
    await row(`dev:${STRIP}`).click({ button: "right" });
    await page.getByRole("menuitem", { name: "Rename Device" }).click();
    const dialog = page.getByTestId("rename-dialog");
    await dialog.waitFor({ timeout: 5_000 });
    await dialog.locator('input[name="nickname"]').fill("  Shelf Glow  ");
    await dialog.getByRole("button", { name: "Save" }).click();
    await dialog.waitFor({ state: "detached", timeout: 5_000 });
    const renamed = await eventually(
      async () => (await rpc.call("get_devices")).find((device) => device.port === STRIP && device.nickname === "Shelf Glow"),
      10_000,
      "get_devices to show the nickname",
    );
    check(renamed.name === "Shelf Glow", `the core names the renamed device by its nickname (${renamed.name})`);
    await eventually(
      async () => (await row(`dev:${STRIP}`).locator(".tree-row-name").textContent()) === "Shelf Glow",
      10_000,
      "the tree to show the nickname",
    );

    // Select the lamp, then let the extension remove it: it leaves the tree and the selection
    // moves to the first device left.
    await row(`dev:${LAMP}`).click();
    await eventually(async () => (await row(`dev:${LAMP}`).getAttribute("aria-selected")) === "true", 5_000, "the lamp to be selected");
    writeFileSync(join(dataDir, "remove-lamp"), "");
    await row(`dev:${LAMP}`).waitFor({ state: "detached", timeout: 10_000 });
    await eventually(async () => (await row(`dev:${STRIP}`).getAttribute("aria-selected")) === "true", 5_000, "the selection to move to the strip");
    await eventually(async () => (await page.locator(".device-page").getAttribute("data-port")) === STRIP, 5_000, "the device page to show the strip");

    // With no devices left the home page shows its empty state.
    writeFileSync(join(dataDir, "remove-strip"), "");
    await row(`dev:${STRIP}`).waitFor({ state: "detached", timeout: 10_000 });
    await page.getByRole("button", { name: "Home" }).click();
    await page.getByTestId("home-empty").waitFor({ timeout: 5_000 });
    check((await page.locator(".home-card").count()) === 0, "no cards remain");
    await page.waitForTimeout(400);
    await page.screenshot({ path: join(artifacts, "home-without-devices.png") });
    console.log(`device views checked; screenshots in ${artifacts}`);
  } catch (error) {
    failed = true;
    console.error(error);
    await page?.screenshot({ path: join(artifacts, "device-views-failed.png") }).catch(() => undefined);
    console.error(`page console:\n${consoleLines.join("\n")}`);
    console.error(`core standard error:\n${core.stderr()}`);
  } finally {
    rpc?.close();
    await browser?.close().catch(() => undefined);
    server.close();
    const ended = await stopCore(core);
    if (ended.code !== 0) {
      failed = true;
      console.error(`VelkoraCore ended with ${ended.code ?? ended.signal}:\n${core.stderr()}`);
    }
    rmSync(root, { recursive: true, force: true });
  }
  process.exit(failed ? 1 : 0);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
