// End-to-end test of the device page: the built page in Browser mode, in Chromium, against a real
// VelkoraCore with a test extension (fixtures/panel-device) that registers a 12-LED strip and a
// test effect plugin (fixtures/solid-effect) with a slider, a colour and a select parameter.
// Choosing the effect shows its controls; the live preview draws the effect's colour; a new
// colour changes the device's frames and the preview; brightness 50 reaches the core and dims
// the frames and the preview. Screenshots in light and dark are kept as test artefacts.
//
// Environment (set by the CTest registration): VELKORA_CORE_BIN, VELKORA_WEB_DIST,
// VELKORA_CHROMIUM, VELKORA_E2E_ARTIFACTS.
import { once } from "node:events";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { WebSocket } from "ws";
import { check, eventually, installFixturePlugin, runEndToEnd, screenshotAtRest, settled, withDeadline } from "../../../web/core/e2e/support.mjs";

const fixtures = join(dirname(fileURLToPath(import.meta.url)), "fixtures");
const EXTENSION_ID = "e2e.panel_device";
const EFFECT_ID = "e2e.solid";
const PORT = "e2e:panel";

/** The newest "device-led-update" frame of a port, as a native client of the core sees it. */
async function watchFrames(corePort, port) {
  const socket = new WebSocket(`ws://127.0.0.1:${corePort}`);
  await withDeadline(once(socket, "open"), 10_000, "the frame watcher's WebSocket");
  const watcher = { last: null, count: 0, close: () => socket.close() };
  socket.on("message", (data) => {
    const message = JSON.parse(String(data));
    if (message.method !== "event" || message.params?.event !== "device-led-update") return;
    if (message.params.data?.port !== port) return;
    watcher.last = message.params.data.colors;
    watcher.count += 1;
  });
  return watcher;
}

/** The distinct colours the preview canvas shows, with the share of the drawn pixels of each. */
function canvasColours(page) {
  return page.locator(".led-preview-canvas").evaluate((canvas) => {
    const ctx = canvas.getContext("2d");
    const { data } = ctx.getImageData(0, 0, canvas.width, canvas.height);
    const counts = new Map();
    let drawn = 0;
    for (let i = 0; i < data.length; i += 4) {
      if (data[i + 3] < 250) continue;
      drawn += 1;
      const key = `${data[i]},${data[i + 1]},${data[i + 2]}`;
      counts.set(key, (counts.get(key) ?? 0) + 1);
    }
    return { drawn, colours: [...counts].map(([key, count]) => ({ rgb: key.split(",").map(Number), share: count / Math.max(1, drawn) })) };
  });
}

/** True when most drawn pixels of the preview have the colour (within 3 per channel). */
async function previewShows(page, rgb) {
  const { drawn, colours } = await canvasColours(page);
  if (drawn === 0) return false;
  const share = colours
    .filter((entry) => entry.rgb.every((value, index) => Math.abs(value - rgb[index]) <= 3))
    .reduce((sum, entry) => sum + entry.share, 0);
  return share > 0.5;
}

const sameColour = (color, rgb) => color && Math.abs(color.r - rgb[0]) <= 1 && Math.abs(color.g - rgb[1]) <= 1 && Math.abs(color.b - rgb[2]) <= 1;

let frames;
await runEndToEnd(
  "effect-panel",
  {
    prepare: ({ config }) => {
      installFixturePlugin(config, join(fixtures, "panel-device"), EXTENSION_ID);
      installFixturePlugin(config, join(fixtures, "solid-effect"), EFFECT_ID, { withData: false });
    },
    page: { viewport: { width: 1280, height: 800 }, colorScheme: "light" },
    beforeOpen: async (ctx) => {
      frames = await watchFrames(ctx.corePort, PORT);
      ctx.defer(() => frames.close());
    },
  },
  async ({ env: { artifacts }, page, rpc }) => {

    // The device page of the strip.
    const row = page.locator(`[role="treeitem"][data-scope-key="dev:${PORT}"]`);
    await row.waitFor({ timeout: 20_000 });
    await row.click();
    const panel = page.getByTestId("effect-panel");
    await panel.waitFor({ timeout: 10_000 });
    check((await panel.getAttribute("data-port")) === PORT, "the device page shows the strip");
    check((await panel.locator(".page-title").textContent()) === "Panel Strip", "the page title names the strip");

    // In the window's first size the heading keeps its width and the preview takes the rest.
    await page.setViewportSize({ width: 800, height: 600 });
    await eventually(async () => {
      const header = await panel.locator(".effect-panel-header").evaluate((element) => {
        const title = element.querySelector(".page-title");
        const heading = element.querySelector(".effect-panel-heading").getBoundingClientRect();
        const preview = element.querySelector(".effect-panel-preview").getBoundingClientRect();
        return { titleCut: title.scrollWidth > title.clientWidth, previewWidth: preview.width, space: preview.left - heading.right };
      });
      return !header.titleCut && header.previewWidth >= 200 && Math.abs(header.space - 24) <= 1 ? header : null;
    }, 5_000, "the heading at its width and the preview in the rest of the row");
    await page.setViewportSize({ width: 1280, height: 800 });

    // Choosing the effect: the card turns active and the side panel shows its three controls.
    const card = panel.locator(`[data-effect-id="${EFFECT_ID}"]`);
    await card.waitFor({ timeout: 20_000 });
    await card.click();
    await eventually(async () => (await card.getAttribute("class")).includes("active-mode-card"), 10_000, "the card to be active");
    const side = page.getByTestId("effect-side-panel");
    await side.waitFor({ timeout: 10_000 });
    for (const key of ["level", "tint", "mode"])
      await side.locator(`[data-param-key="${key}"]`).waitFor({ timeout: 5_000 });
    check((await side.locator('[data-param-key="mode"]').textContent()).includes("2 options"), "the select shows its option count");
    const device = await rpc.call("get_device", { port: PORT });
    check(device.mode.effective_effect_id === EFFECT_ID, `the core runs the effect (${device.mode.effective_effect_id})`);

    // The core's frames and the preview show red.
    await eventually(async () => sameColour(frames.last?.[0], [255, 0, 0]), 10_000, "red frames from the core");
    await eventually(async () => previewShows(page, [255, 0, 0]), 10_000, "the preview to draw red");
    await screenshotAtRest(page, join(artifacts, "effect-panel-light.png"));

    // A new colour through the hexadecimal field: the frames and the preview turn green.
    const hex = side.locator('[data-param-key="tint"] input.color-hex-input');
    await hex.fill("#00FF00");
    await hex.press("Enter");
    await eventually(async () => sameColour(frames.last?.[0], [0, 255, 0]), 10_000, "green frames from the core");
    await eventually(async () => previewShows(page, [0, 255, 0]), 10_000, "the preview to draw green");
    const stored = await rpc.call("get_device", { port: PORT });
    check(stored.mode.effective_params.tint === "#00FF00", `the core keeps the colour (${JSON.stringify(stored.mode.effective_params)})`);

    // The colour picker's popover, for the screenshot.
    await side.locator('[data-param-key="tint"] [data-testid="color-picker-trigger"]').click();
    await page.locator(".color-picker-popover").first().waitFor({ timeout: 5_000 });
    await screenshotAtRest(page, join(artifacts, "effect-panel-color-picker.png"));
    await page.keyboard.press("Escape");
    await page.locator(".color-picker-popover").first().waitFor({ state: "hidden", timeout: 5_000 });
    await settled(page);

    // Brightness 50 by keyboard: the core has it, and the frames and the preview dim.
    const thumb = side.locator(".labeled-slider").first().locator('[role="slider"]');
    // A press in the middle of the track, then single key steps (each once the core has the
    // slider's value) until it reads 50.
    const control = side.locator(".labeled-slider").first().locator('[data-part="control"]');
    const box = await control.boundingBox();
    const sliderValue = async () => Number(await thumb.getAttribute("aria-valuenow"));
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    for (let i = 0; i < 20; i += 1) {
      const { now } = await eventually(async () => {
        const shown = await sliderValue();
        return (await rpc.call("get_device", { port: PORT })).brightness.effective_value === shown ? { now: shown } : null;
      }, 10_000, "the core to have the slider's brightness");
      if (now === 50) break;
      await thumb.focus();
      await page.keyboard.press(now > 50 ? "ArrowLeft" : "ArrowRight");
    }
    await eventually(
      async () => (await rpc.call("get_device", { port: PORT })).brightness.effective_value === 50,
      10_000,
      "the core to have brightness 50",
    );
    const dimmed = await eventually(async () => {
      const first = frames.last?.[0];
      return first && first.r === 0 && first.b === 0 && first.g > 0 && first.g < 250 ? first : null;
    }, 10_000, "dimmed green frames");
    await eventually(async () => previewShows(page, [dimmed.r, dimmed.g, dimmed.b]), 10_000, "the preview to dim");
    check((await side.locator(".labeled-slider").first().textContent()).includes("50%"), "the slider shows 50%");
    console.log(`brightness 50 gives green ${dimmed.g}; ${frames.count} frames seen`);

    // Dark scheme.
    await page.emulateMedia({ colorScheme: "dark" });
    await screenshotAtRest(page, join(artifacts, "effect-panel-dark.png"));
    console.log(`effect panel checked; screenshots in ${artifacts}`);
  },
);
