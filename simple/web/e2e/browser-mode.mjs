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
import { join } from "node:path";
import { eventually, runEndToEnd, screenshotAtRest } from "../../../web/core/e2e/support.mjs";
import { coreCall, installExtension, poll, withDeadline } from "./harness.mjs";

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

// A hang anywhere shows itself with the steps reached, before the test's own time limit.
setTimeout(() => {
  console.error("the test did not finish within 150 s");
  process.exit(1);
}, 150_000).unref();

const pageErrors = [];
// The WebSockets the page opened, each connection attempt one.
const sockets = { opened: 0 };
await runEndToEnd(
  "simple",
  {
    prepare: ({ config }) => installExtension(config, "e2e.strips", EXTENSION_SCRIPT),
    page: { viewport: { width: 1200, height: 760 }, locale: "en-US" },
    connected: '.titlebar > .titlebar-items:not(.titlebar-measure) .connection-dot[data-connection-state="connected"]',
    beforeOpen: ({ page }) => {
      page.on("pageerror", (error) => pageErrors.push(String(error?.stack ?? error)));
      page.on("websocket", () => {
        sockets.opened += 1;
      });
    },
  },
  async ({ env: { artifacts }, core, page, pageOrigin, wsUrl }) => {
    step(`page connected to the core on ${wsUrl}`);
    const bar = page.locator(".titlebar > .titlebar-items:not(.titlebar-measure)");

    // The devices of the extension appear, and with them the power buttons.
    await page.locator("[data-device-port]").nth(DEVICE_COUNT - 1).waitFor({ timeout: 20_000 });
    step("connected, devices shown");
    const allOff = bar.locator('[data-titlebar="all-off"]');
    await allOff.waitFor({ timeout: 5_000 });
    await screenshotAtRest(page, join(artifacts, "simple-connected.png"));
    await page.emulateMedia({ colorScheme: "dark" });
    await screenshotAtRest(page, join(artifacts, "simple-connected-dark.png"));
    await page.emulateMedia({ colorScheme: "light" });

    // A narrow window: the labels no longer fit and the bar turns compact, icons only.
    await page.setViewportSize({ width: 620, height: 760 });
    await bar.locator('[data-titlebar="linked-control"].icon-only').waitFor({ timeout: 5_000 });
    await screenshotAtRest(page, join(artifacts, "simple-compact.png"));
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
    const attemptsBefore = sockets.opened;
    await eventually(async () => sockets.opened >= attemptsBefore + 2, 15_000, "two attempts to reconnect");
    await bar.locator('.connection-dot[data-connection-state="disconnected"]').waitFor({ timeout: 5_000 });
    await screenshotAtRest(page, join(artifacts, "simple-disconnected.png"));
    if (pageErrors.length > 0) throw new Error(`page errors:\n${pageErrors.join("\n")}`);
    console.log(`connected to ${wsUrl}, then disconnected without page error; screenshots in ${artifacts}`);
  },
);
