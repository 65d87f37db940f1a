// End-to-end test of the built simple page in Browser mode: the page from simple/dist, served by a
// loopback HTTP server that this test starts, opened in Chromium (playwright-core, the system's
// browser) with ?ws= pointing at a real VelkoraCore that this test starts too, with an extension
// plugin that registers three LED strips. It checks that the title bar shows the connected state,
// that "Turn All Off" turns every device off (as the core's get_devices tells), and that stopping
// the core shows the disconnected state without a page error. Screenshots are kept as artefacts.
//
// Environment (set by the CTest registration):
//   VELKORA_CORE_BIN       the built VelkoraCore
//   VELKORA_WEB_DIST       the built page (simple/dist)
//   VELKORA_CHROMIUM       the Chromium program
//   VELKORA_E2E_ARTIFACTS  the folder for screenshots
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import {
  coreCall,
  installExtension,
  launchChromium,
  poll,
  required,
  startCore,
  startPageServer,
  withDeadline,
} from "./harness.mjs";

const coreBin = required("VELKORA_CORE_BIN");
const dist = resolve(required("VELKORA_WEB_DIST"));
const chromiumBin = required("VELKORA_CHROMIUM");
const artifacts = resolve(required("VELKORA_E2E_ARTIFACTS"));

const DEVICE_COUNT = 3;

// Registers LED strips "e2e:1" … "e2e:N" once the extension starts.
const EXTENSION_SCRIPT = `
return {
  on_start = function()
    for i = 1, ${DEVICE_COUNT} do
      ext.register_device({controller_port = 'e2e:' .. i, model = 'Desk Strip ' .. i, device_type = 'ledstrip',
                           outputs = {{id = 'strip', leds_count = 30}}})
    end
  end,
}
`;

const step = (text) => console.log(`[${new Date().toISOString().slice(11, 23)}] ${text}`);

async function main() {
  mkdirSync(artifacts, { recursive: true });
  const root = mkdtempSync(join(tmpdir(), "velkora-simple-e2e-"));
  installExtension(join(root, "config"), "e2e.strips", EXTENSION_SCRIPT);
  const server = await startPageServer(dist);
  const pageOrigin = `http://127.0.0.1:${server.address().port}`;
  const core = startCore(coreBin, root, pageOrigin);
  let browser;
  let failed = false;
  let page;
  try {
    const corePort = await withDeadline(core.port, 20_000, "the core's port");
    step(`core on port ${corePort}`);
    browser = await launchChromium(chromiumBin);
    step("browser started");
    page = await browser.newPage({ viewport: { width: 1200, height: 760 }, locale: "en-US" });
    const consoleLines = [];
    const pageErrors = [];
    page.on("console", (message) => consoleLines.push(`${message.type()}: ${message.text()}`));
    page.on("pageerror", (error) => pageErrors.push(String(error?.stack ?? error)));
    const wsUrl = `ws://127.0.0.1:${corePort}`;
    await page.goto(`${pageOrigin}/?ws=${encodeURIComponent(wsUrl)}`);
    step("page loaded");
    const bar = page.locator(".titlebar > .titlebar-items:not(.titlebar-measure)");
    try {
      await bar.locator('.connection-dot[data-connection-state="connected"]').waitFor({ timeout: 20_000 });
    } catch (error) {
      await page.screenshot({ path: join(artifacts, "simple-failed.png") });
      throw new Error(`the page did not connect: ${error.message}\npage console:\n${consoleLines.join("\n")}`);
    }
    // A core that finds another one answering on the control port hands over that core's port
    // and ends: the page must have reached the core this test started.
    if (core.child.exitCode !== null) throw new Error("the page reached another core, not the one this test started");

    // The devices of the extension appear, and with them the power buttons.
    await page.locator("[data-device-port]").nth(DEVICE_COUNT - 1).waitFor({ timeout: 20_000 });
    step("connected, devices shown");
    const allOff = bar.locator('[data-titlebar="all-off"]');
    await allOff.waitFor({ timeout: 5_000 });
    await page.screenshot({ path: join(artifacts, "simple-connected.png") });
    await page.emulateMedia({ colorScheme: "dark" });
    await page.screenshot({ path: join(artifacts, "simple-connected-dark.png") });
    await page.emulateMedia({ colorScheme: "light" });

    // A narrow window: the labels no longer fit and the bar turns compact, icons only.
    await page.setViewportSize({ width: 620, height: 760 });
    await bar.locator('[data-titlebar="linked-control"].icon-only').waitFor({ timeout: 5_000 });
    await page.screenshot({ path: join(artifacts, "simple-compact.png") });
    await page.setViewportSize({ width: 1200, height: 760 });
    await bar.locator('[data-titlebar="linked-control"]:not(.icon-only)').waitFor({ timeout: 5_000 });

    // The settings page and back.
    await bar.locator('[data-titlebar="settings"]').click();
    await page.locator('main[data-page-kind="settings"]').waitFor({ timeout: 5_000 });
    await page.locator(".settings-back").click();
    await page.locator('main[data-page-kind="home"]').waitFor({ timeout: 5_000 });

    step("compact bar and settings page checked");
    await allOff.click();
    await poll(
      async () => {
        const devices = await coreCall(wsUrl, pageOrigin, "get_devices");
        const off = devices.filter((device) => device.power?.effective_is_off === true).length;
        return { done: devices.length === DEVICE_COUNT && off === DEVICE_COUNT, detail: devices.map((d) => [d.port, d.power]) };
      },
      10_000,
      "every device to be off",
    );
    console.log(`Turn All Off: ${DEVICE_COUNT} devices off`);

    // The core stops: the dot turns red, the scan button is disabled, and the page raises no error.
    core.child.kill("SIGTERM");
    await withDeadline(core.exited, 15_000, "the core to end");
    step("core stopped");
    await bar.locator('.connection-dot[data-connection-state="disconnected"]').waitFor({ timeout: 10_000 });
    if (!(await bar.locator('[data-titlebar="scan"]').isDisabled())) throw new Error("the scan button is enabled while disconnected");
    // Two retries later the page is still disconnected and still without error.
    await page.waitForTimeout(4_500);
    await page.screenshot({ path: join(artifacts, "simple-disconnected.png") });
    if (pageErrors.length > 0) throw new Error(`page errors:\n${pageErrors.join("\n")}`);
    console.log(`connected to ${wsUrl}, then disconnected without page error; screenshots in ${artifacts}`);
  } catch (error) {
    failed = true;
    console.error(error);
    if (page) await page.screenshot({ path: join(artifacts, "simple-failed.png") }).catch(() => undefined);
    console.error(`core standard error:\n${core.stderr()}`);
  } finally {
    await withDeadline(browser?.close() ?? Promise.resolve(), 20_000, "the browser to close").catch((error) => {
      failed = true;
      console.error(error);
    });
    server.close();
    if (core.child.exitCode === null && core.child.signalCode === null) core.child.kill("SIGTERM");
    const ended = await withDeadline(core.exited, 15_000, "the core to end").catch(() => {
      core.child.kill("SIGKILL");
      return { code: null, signal: "SIGKILL" };
    });
    if (ended.code !== 0) {
      failed = true;
      console.error(`VelkoraCore ended with ${ended.code ?? ended.signal}:\n${core.stderr()}`);
    }
    rmSync(root, { recursive: true, force: true });
  }
  process.exit(failed ? 1 : 0);
}

// A hang anywhere shows itself with the steps reached, before the test's own time limit.
setTimeout(() => {
  console.error("the test did not finish within 150 s");
  process.exit(1);
}, 150_000).unref();

await main();
