// End-to-end test of the settings page: the built page in Browser mode, in Chromium, against a
// real VelkoraCore that runs on an Xvfb display of this test's own (its global shortcuts are X11
// hot keys) with the test extension of fixtures/two-devices. Changing the capture rate, quality
// and method reaches the core; a shortcut recorded in the page is stored by the core, and pressing
// it on the X display (xdotool) runs its lighting action, seen through the core's WebSocket;
// switching the language redraws the page. The reading modes carry the names of the X11 back-end
// that reads the screen here; the About card shows the build's version and, for a build without an
// update service, says that updates are not configured, and the page asks nothing of any other
// host. Screenshots in light and dark are kept as artefacts.
//
// Environment (set by the CTest registration): VELKORA_CORE_BIN, VELKORA_WEB_DIST,
// VELKORA_CHROMIUM, VELKORA_E2E_ARTIFACTS.
import { execFile } from "node:child_process";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import {
  check,
  eventually,
  installFixturePlugin,
  runEndToEnd,
  screenshotAtRest,
  startDisplay,
  stopDisplay,
} from "../../../web/core/e2e/support.mjs";

const fixture = join(dirname(fileURLToPath(import.meta.url)), "fixtures", "two-devices");
const EXTENSION_ID = "e2e.two_devices";
const PORTS = ["e2e:lamp", "e2e:strip"];
const run = promisify(execFile);

let x;
// Requests of the page to anything but its own server and the core.
const foreign = [];
await runEndToEnd(
  "settings",
  {
    prepare: async ({ root, config }) => {
      installFixturePlugin(config, fixture, EXTENSION_ID);
      x = await startDisplay();
      // The core's hot keys live on this display; its tray finds no session bus and runs without.
      process.env.DISPLAY = x.display;
      process.env.DBUS_SESSION_BUS_ADDRESS = `unix:path=${join(root, "no-bus")}`;
    },
    page: { viewport: { width: 1480, height: 1500 }, colorScheme: "light" },
    beforeOpen: ({ page, pageOrigin }) => {
      page.on("request", (request) => {
        if (!request.url().startsWith(`${pageOrigin}/`) && !request.url().startsWith("ws://127.0.0.1:")) foreign.push(request.url());
      });
    },
    afterCore: () => stopDisplay(x),
  },
  async ({ env: { artifacts }, page, rpc }) => {
    await page.locator(`[role="treeitem"][data-scope-key="dev:${PORTS[1]}"]`).waitFor({ timeout: 20_000 });

    await page.getByRole("button", { name: "Settings" }).click();
    const settings = page.getByTestId("settings-page");
    await settings.waitFor({ timeout: 10_000 });
    const section = (name) => settings.locator(`[data-setting="${name}"]`);

    // The capture controls come on once the core's values are read (defaults: 2304 px, 30 FPS).
    const fpsThumb = section("capture-fps").locator('[role="slider"]');
    const qualityThumb = section("capture-quality").locator('[role="slider"]');
    await eventually(async () => (await fpsThumb.getAttribute("aria-disabled")) !== "true", 10_000, "the capture controls to load");
    check((await section("capture-quality").locator(".labeled-slider-value").textContent()) === "36p · 2,304 px", "the loaded quality row");
    check((await section("capture-fps").locator(".labeled-slider-value").textContent()) === "30 FPS", "the loaded rate");

    // Rate: keyboard steps, then the far end with the mouse.
    await fpsThumb.focus();
    for (let step = 0; step < 5; step += 1) await page.keyboard.press("ArrowRight");
    await eventually(async () => (await rpc.call("get_capture_fps")) === 35, 10_000, "the core's rate to be 35");
    const fpsBox = await section("capture-fps").locator('[data-part="control"]').boundingBox();
    await page.mouse.move(fpsBox.x + fpsBox.width / 2, fpsBox.y + fpsBox.height / 2);
    await page.mouse.down();
    await page.mouse.move(fpsBox.x + fpsBox.width * 0.3, fpsBox.y + fpsBox.height / 2, { steps: 8 });
    await page.mouse.move(fpsBox.x + fpsBox.width + 40, fpsBox.y + fpsBox.height / 2, { steps: 12 });
    await page.mouse.up();
    await eventually(async () => (await rpc.call("get_capture_fps")) === 60, 10_000, "the core's rate to be 60");
    check((await section("capture-fps").locator(".labeled-slider-value").textContent()) === "60 FPS", "the rate shown after the drag");

    // Quality: a drag across the whole table ends on "Original" (no limit), one step back is 1080p.
    const qualityBox = await section("capture-quality").locator('[data-part="control"]').boundingBox();
    await page.mouse.move(qualityBox.x + 2, qualityBox.y + qualityBox.height / 2);
    await page.mouse.down();
    await page.mouse.move(qualityBox.x + qualityBox.width + 40, qualityBox.y + qualityBox.height / 2, { steps: 20 });
    await page.mouse.up();
    await eventually(async () => (await rpc.call("get_capture_max_pixels")) === 0, 10_000, "the core's budget to be unlimited");
    check((await section("capture-quality").locator(".labeled-slider-value").textContent()) === "Original (No limit)", "the last row's text");
    await qualityThumb.focus();
    await page.keyboard.press("ArrowLeft");
    await eventually(async () => (await rpc.call("get_capture_max_pixels")) === 2_073_600, 10_000, "the core's budget to be 2073600");

    // Reading mode: the core's three methods are all real here, named after the X11 back-end.
    await section("capture-method").locator(".labeled-select-trigger").click();
    const methods = await page.getByRole("option").allTextContents();
    const names = ["X11 Shared Memory", "X11 Shared Memory (Fast Scaling)", "X11 GetImage"];
    check(methods.length === 3 && names.every((name, index) => methods[index].startsWith(name)), `the reading modes: ${JSON.stringify(methods)}`);
    check(!methods.some((text) => /DXGI|Windows|GDI|Desktop Duplication/.test(text)), `no Windows wording: ${JSON.stringify(methods)}`);
    check(methods[2].includes("reads the whole screen over the X connection"), `the GetImage description: ${methods[2]}`);
    await screenshotAtRest(page, join(artifacts, "settings-reading-modes.png"));
    await page.getByRole("option", { name: /X11 GetImage/ }).click();
    await eventually(async () => (await rpc.call("get_capture_method")) === "gdi", 10_000, "the core's method to be gdi");
    check((await section("capture-method").locator(".labeled-select-trigger").textContent()).includes("X11 GetImage"), "the chosen mode's name");

    // About: the build's version, and updates that this build cannot check.
    const about = settings.locator('[data-card="about"]');
    check((await about.locator('[data-line="settings.system.appVersion"]').textContent()) === "App Version: 3.0.1", "the app version");
    const update = about.locator('[data-action="check-update"]');
    check((await update.textContent()) === "Updates are not configured for this build", `the update button: ${await update.textContent()}`);
    check(await update.isDisabled(), "the update check cannot be started");
    check((await page.locator('[data-notice-type="error"]').count()) === 0, "no failed update check is shown");
    check((await settings.locator('[data-card="contact"]').count()) === 0, "no Contact card without entries");

    // A recorded shortcut is stored by the core.
    const field = (action) => settings.locator(`.shortcut-row[data-action="${action}"] input`);
    await field("toggle_all_lights").waitFor({ timeout: 10_000 });
    await field("toggle_all_lights").click();
    await page.keyboard.press("Shift");
    await page.keyboard.press("Control+Shift+KeyA");
    const stored = await eventually(
      async () => {
        const reply = await rpc.call("get_shortcuts_config");
        return reply.bindings.find((binding) => binding.action === "toggle_all_lights" && binding.accelerator === "Control+Shift+KeyA") && reply;
      },
      10_000,
      "the core to store Control+Shift+KeyA",
    );
    check(stored.bindings.filter((binding) => binding.accelerator).length === 1, `only one binding is stored: ${JSON.stringify(stored)}`);
    check((await field("toggle_all_lights").inputValue()) === "Ctrl + Shift + A", "the field's display form");

    // The same combination on a second row is a conflict: marked, not sent.
    await field("turn_all_lights_off").click();
    await page.keyboard.press("Control+Shift+KeyA");
    await settings.locator('.shortcut-row[data-conflict]').nth(1).waitFor({ timeout: 5_000 });
    await page.mouse.click(5, 5);
    await screenshotAtRest(page, join(artifacts, "settings-light.png"));
    const unchanged = await rpc.call("get_shortcuts_config");
    check(!unchanged.bindings.some((binding) => binding.action === "turn_all_lights_off" && binding.accelerator), "a conflict is not stored");
    await field("turn_all_lights_off").click();
    await page.keyboard.press("Backspace");
    await eventually(async () => (await settings.locator(".shortcut-row[data-conflict]").count()) === 0, 5_000, "the conflict to clear");

    // The core's hot key fires on the X display: the toggle turns every light off.
    const before = await rpc.call("get_devices");
    check(PORTS.every((port) => before.some((device) => device.port === port && !device.power.effective_is_off)), "the lights are on at first");
    await run("xdotool", ["key", "ctrl+shift+a"], { env: { ...process.env, DISPLAY: x.display } });
    await eventually(
      async () => {
        const devices = await rpc.call("get_devices");
        return PORTS.every((port) => devices.some((device) => device.port === port && device.power.effective_is_off));
      },
      10_000,
      "the hot key to turn every light off",
    );
    await run("xdotool", ["key", "ctrl+shift+a"], { env: { ...process.env, DISPLAY: x.display } });
    await eventually(
      async () => (await rpc.call("get_devices")).every((device) => !device.power.effective_is_off),
      10_000,
      "the hot key to turn the lights back on",
    );

    // Dark.
    await page.emulateMedia({ colorScheme: "dark" });
    await screenshotAtRest(page, join(artifacts, "settings-dark.png"));

    // Another language redraws the page at once.
    await section("language").locator(".labeled-select-trigger").click();
    await page.getByRole("option", { name: "Deutsch" }).click();
    await eventually(async () => (await settings.locator("h1").textContent()) === "Einstellungen", 5_000, "the German title");
    check((await section("language").locator(".labeled-select-value").textContent()) === "de", "the locale code beside the language");
    check(
      (await settings.locator('[data-card="shortcuts"] .settings-card-title').textContent()) !== "Global Shortcuts",
      "the shortcut card is redrawn in German",
    );
    await page.emulateMedia({ colorScheme: "light" });
    await page.setViewportSize({ width: 1000, height: 1500 });
    await screenshotAtRest(page, join(artifacts, "settings-de-two-columns.png"));
    // A narrow window: one column, the shortcut fields under their texts.
    await page.setViewportSize({ width: 720, height: 1500 });
    await screenshotAtRest(page, join(artifacts, "settings-de-narrow.png"));
    check(foreign.length === 0, `the page asked other hosts: ${foreign.join(", ")}`);
    console.log(`settings checked; screenshots in ${artifacts}`);
  },
);
