// End-to-end test of a page opened before its core, as a new user meets it: Browser mode opens
// while no core answers at its address, the page tries and fails, and only then the core starts
// (with a test extension that registers two devices). The devices appear within 3 s of the core's
// port opening, without a reload. The page is pointed at a loopback port that refuses the page
// until the core has announced its port and then passes each connection on to it (the core's
// port is its own choice, so the page cannot be given it in advance).
//
// Environment (set by the CTest registration): VELKORA_CORE_BIN, VELKORA_WEB_DIST,
// VELKORA_CHROMIUM, VELKORA_E2E_ARTIFACTS.
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import {
  check,
  e2eEnvironment,
  installFixturePlugin,
  launchBrowser,
  screenshotAtRest,
  startCore,
  startPageServer,
  stopCoreCleanly,
  withDeadline,
} from "../../../web/core/e2e/support.mjs";
import { startRelay } from "../../../web/core/e2e/relay.mjs";

const fixture = join(dirname(fileURLToPath(import.meta.url)), "fixtures", "two-devices");
const env = e2eEnvironment();
mkdirSync(env.artifacts, { recursive: true });
const root = mkdtempSync(join(tmpdir(), "velkora-e2e-late-core-"));
const consoleLines = [];
let failed = false;
let server;
let relay;
let browser;
let core;
let page;
try {
  installFixturePlugin(join(root, "config"), fixture, "e2e.two_devices");
  server = await startPageServer(env.dist);
  const origin = `http://127.0.0.1:${server.address().port}`;
  relay = await startRelay();
  browser = await launchBrowser(env.chromiumBin);
  page = await (await browser.newContext({ viewport: { width: 1200, height: 800 }, colorScheme: "light" })).newPage();
  page.on("console", (message) => consoleLines.push(`${message.type()}: ${message.text()}`));
  const opened = Date.now();
  await page.goto(`${origin}/?ws=${encodeURIComponent(`ws://127.0.0.1:${relay.port}`)}`);

  // The page's first attempt fails, and it keeps trying every 2 s: the core starts after the
  // third refused attempt, about 5 s after the page opened.
  await withDeadline(relay.refusals(3), 20_000, "the page's first three attempts");
  check((await page.locator('[role="treeitem"]').count()) === 0, "no device is shown before the core is there");
  await page.locator('[data-notice-id="startup-status"]').getByText("Starting core service").waitFor({ timeout: 5_000 });
  await screenshotAtRest(page, join(env.artifacts, "late-core-waiting.png"));

  core = startCore(env.coreBin, root, origin);
  const port = await withDeadline(core.port, 20_000, "the core's port");
  relay.target(port);
  const portOpened = Date.now();
  console.log(`the core started ${portOpened - opened} ms after the page opened`);

  const row = (port) => page.locator(`[role="treeitem"][data-scope-key="dev:${port}"]`);
  await row("e2e:lamp").waitFor({ timeout: 3_000 });
  await row("e2e:strip").waitFor({ timeout: Math.max(1, 3_000 - (Date.now() - portOpened)) });
  console.log(`the devices appeared ${Date.now() - portOpened} ms after the core's port opened`);
  await page.locator(`.home-card[data-port="e2e:lamp"]`).waitFor({ timeout: 5_000 });
  await page.locator('[data-connection-state="connected"]').waitFor({ timeout: 5_000 });
  await screenshotAtRest(page, join(env.artifacts, "late-core-devices.png"));
} catch (error) {
  failed = true;
  console.error(error);
  await page?.screenshot({ path: join(env.artifacts, "late-core-failed.png") }).catch(() => undefined);
  console.error(`page console:\n${consoleLines.join("\n")}`);
  if (core) console.error(`core standard error:\n${core.stderr()}`);
} finally {
  if (browser) await withDeadline(browser.close().catch(() => undefined), 20_000, "the browser to close").catch(() => undefined);
  relay?.close();
  server?.close();
  if (core && !(await stopCoreCleanly(core))) failed = true;
  rmSync(root, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
