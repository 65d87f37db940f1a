// End-to-end test of the simple page's device views against a real VelkoraCore: a test extension
// (fixtures/devices-extension) registers a lamp and a strip whose LED count can be set, and a test
// effect (fixtures/test-effect) lights every LED in its tint at its level. The cards show both
// devices by name; picking a mode reaches the core within the switch time; moving the level slider
// changes the frames the device gets; power off darkens it; the LED count dialog changes the
// strip's `leds_count` to a count typed key by key; the settings page switches the language. Screenshots of each view are kept.
//
// Environment (set by the CTest registration): VELKORA_CORE_BIN, VELKORA_WEB_DIST,
// VELKORA_CHROMIUM, VELKORA_E2E_ARTIFACTS.
import { once } from "node:events";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { WebSocket } from "ws";
import { check, eventually, installFixturePlugin, runEndToEnd, screenshotAtRest, withDeadline } from "../../../web/core/e2e/support.mjs";

const fixtures = join(dirname(fileURLToPath(import.meta.url)), "fixtures");
const EXTENSION_ID = "e2e.simple_devices";
const EFFECT_ID = "e2e.tinted_glow";
const LAMP = "e2e:lamp";
const STRIP = "e2e:strip";

const step = (text) => console.log(`[${new Date().toISOString().slice(11, 23)}] ${text}`);

/** Follows the frames the core sends for each device ("device-led-update"). */
async function watchFrames(port) {
  const socket = new WebSocket(`ws://127.0.0.1:${port}`);
  await withDeadline(once(socket, "open"), 10_000, "the frame watcher's WebSocket");
  const latest = new Map();
  socket.on("message", (data) => {
    const message = JSON.parse(String(data));
    if (message.method !== "event" || message.params?.event !== "device-led-update") return;
    const frame = message.params.data;
    latest.set(frame.port, frame.colors);
  });
  return { latest: (device) => latest.get(device), close: () => socket.close() };
}

const brightest = (colors) => Math.max(0, ...(colors ?? []).map((c) => Math.max(c.r, c.g, c.b)));

let frames;
const pageErrors = [];
await runEndToEnd(
  "simple-devices",
  {
    prepare: ({ config }) => {
      installFixturePlugin(config, join(fixtures, "devices-extension"), EXTENSION_ID, { withData: false });
      installFixturePlugin(config, join(fixtures, "test-effect"), EFFECT_ID, { withData: false });
    },
    page: { viewport: { width: 1200, height: 820 }, locale: "en-US", colorScheme: "light" },
    connected: '.titlebar-items:not(.titlebar-measure) .connection-dot[data-connection-state="connected"]',
    beforeOpen: async (ctx) => {
      frames = await watchFrames(ctx.corePort);
      ctx.defer(() => frames.close());
      ctx.page.on("pageerror", (error) => pageErrors.push(String(error?.stack ?? error)));
    },
  },
  async ({ env: { artifacts }, page, rpc }) => {
    // Each view in the light scheme and in the dark one.
    const shot = async (name) => {
      await screenshotAtRest(page, join(artifacts, `simple-devices-${name}.png`));
      await page.emulateMedia({ colorScheme: "dark" });
      await screenshotAtRest(page, join(artifacts, `simple-devices-${name}-dark.png`));
      await page.emulateMedia({ colorScheme: "light" });
    };
    step("connected");

    // ---- The grid: both devices by display name ----
    const card = (port) => page.locator(`[data-device-port="${port}"]`);
    await card(LAMP).waitFor({ timeout: 20_000 });
    await card(STRIP).waitFor({ timeout: 20_000 });
    check((await card(LAMP).locator(".device-grid-name").textContent()) === "Desk Lamp", "the lamp's card name");
    check((await card(STRIP).locator(".device-grid-name").textContent()) === "Shelf Strip", "the strip's card name");
    await eventually(async () => (await rpc.call("get_effects")).some((effect) => effect.id === EFFECT_ID), 20_000, "the test effect");
    await shot("grid");
    step("grid shows both devices");

    // ---- The lamp's page: pick the test effect ----
    await card(LAMP).click();
    const modeCard = page.locator(`.mode-card[data-effect-id="${EFFECT_ID}"]`);
    await modeCard.waitFor({ timeout: 10_000 });
    check((await page.locator("[data-device-name]").textContent()) === "Desk Lamp", "the lamp's page title");
    const clicked = Date.now();
    await modeCard.click();
    // Within the 400 ms that the page shows the switch as pending.
    await eventually(async () => (await rpc.call("get_device", { port: LAMP })).mode.effective_effect_id === EFFECT_ID, 400, "the lamp to run the test effect");
    step(`the core runs the picked mode after ${Date.now() - clicked} ms`);
    await page.locator(`.mode-card.active[data-effect-id="${EFFECT_ID}"]`).waitFor({ timeout: 5_000 });
    const slider = page.locator('[data-control="param-level"]');
    await slider.waitFor({ timeout: 5_000 });
    await page.locator('[data-control="param-tint"]').waitFor({ timeout: 5_000 });
    // The default level: half of the red tint.
    await eventually(async () => {
      const level = brightest(frames.latest(LAMP));
      return level > 100 && level < 160;
    }, 5_000, "frames at the default level");
    await shot("device-page");

    // ---- Moving the level slider to the top brightens the frames ----
    const thumb = slider.locator('[data-part="thumb"]');
    await thumb.focus();
    await page.keyboard.press("End");
    await eventually(async () => (await rpc.call("get_device", { port: LAMP })).mode.effective_params.level === 100, 5_000, "the level 100 at the core");
    await eventually(async () => brightest(frames.latest(LAMP)) >= 250, 5_000, "frames at the full level");
    check((await slider.locator(".control-value").textContent()) === "100", "the slider's value text");
    step("the slider changes the frames");

    // ---- A tint from the palette ----
    await page.locator('[data-control="param-tint"] .hex-swatch[data-color="#ffffff"]').click();
    await eventually(async () => {
      const colors = frames.latest(LAMP) ?? [];
      return colors.length > 0 && colors.every((c) => c.r >= 250 && c.g >= 250 && c.b >= 250);
    }, 5_000, "white frames after the tint");
    step("the palette changes the tint");

    // ---- Power off darkens the lamp ----
    await page.locator('[data-action="power"]').click();
    await eventually(async () => (await rpc.call("get_device", { port: LAMP })).power.effective_is_off === true, 5_000, "the lamp off at the core");
    await eventually(async () => brightest(frames.latest(LAMP)) === 0, 5_000, "dark frames");
    await page.locator('[data-action="power"][data-off="true"]').waitFor({ timeout: 5_000 });
    await shot("device-off");
    await page.locator('[data-action="power"]').click();
    await eventually(async () => (await rpc.call("get_device", { port: LAMP })).power.effective_is_off === false, 5_000, "the lamp on again");
    step("power off darkens the device");

    // ---- The strip: LED counts ----
    await page.locator(".device-back").click();
    await card(STRIP).click();
    const dialog = page.locator('[data-dialog="led-count"]');
    const opened = await dialog.waitFor({ timeout: 3_000 }).then(() => true, () => false);
    if (!opened) await page.locator('[data-action="edit-leds"]').click();
    await dialog.waitFor({ timeout: 5_000 });
    const count = dialog.locator(".led-count-input");
    await count.waitFor({ timeout: 10_000 });
    // Typed key by key over a minimum of 10: the "3" on its way to 30 is not raised to 10.
    await count.click();
    await count.press("Control+A");
    await page.keyboard.type("30", { delay: 30 });
    check((await count.inputValue()) === "30", `the typed count reads ${await count.inputValue()}`);
    await dialog.locator(".effect-badge", { hasText: "30 / 60 LEDs" }).waitFor({ timeout: 5_000 });
    await shot("led-count");
    await dialog.locator('[data-action="save-leds"]').click();
    await eventually(async () => {
      const strip = await rpc.call("get_device", { port: STRIP });
      const output = strip.outputs.find((o) => o.id === "main");
      return output.leds_count === 30 && output.segments.length === 1 && output.segments[0].segment_type === "Linear";
    }, 10_000, "the strip's 30 LEDs at the core");
    await dialog.waitFor({ state: "hidden", timeout: 5_000 });
    step("the LED count dialog sets leds_count");

    // ---- Settings: the language ----
    await page.locator('.titlebar-items:not(.titlebar-measure) [data-titlebar="settings"]').click();
    const language = page.locator('[data-control="language"] select');
    await language.waitFor({ timeout: 5_000 });
    await page.locator('[data-settings-card="shortcuts"] .shortcut-row').first().waitFor({ timeout: 10_000 });
    await shot("settings");
    await page.locator('[data-settings-card="shortcuts"]').scrollIntoViewIfNeeded();
    await shot("settings-shortcuts");
    await language.selectOption("de");
    await page.locator(".settings-header h1", { hasText: "Einstellungen" }).waitFor({ timeout: 5_000 });
    check((await page.evaluate(() => document.documentElement.lang)) === "de", "the document's language");
    await shot("settings-de");
    await language.selectOption("en-US");
    await page.locator(".settings-header h1", { hasText: "Settings" }).waitFor({ timeout: 5_000 });
    step("the settings page switches the language");

    // Back to the device page from the settings page.
    await page.locator(".settings-back").click();
    await card(LAMP).click();
    await modeCard.waitFor({ timeout: 5_000 });
    await page.locator(`.mode-panel[data-panel-effect="${EFFECT_ID}"] .mode-panel-body`).waitFor({ timeout: 5_000 });
    await shot("device-page-back");

    check(pageErrors.length === 0, `page errors:\n${pageErrors.join("\n")}`);
  },
);
