// End-to-end test of the screen and audio sources of both built pages (shell/dist and simple/dist),
// in Browser mode, in Chromium, against one real VelkoraCore with a test extension's strip
// (fixtures/panel-device) and an effect that asks for the screen and the sound
// (fixtures/ambient-effect). Run with "no-display", the core starts without DISPLAY (as a user
// service before the desktop is up would): it cannot list the displays, and each page shows,
// where the display choice would be, a line in the page's language that says so with the core's
// reason under it, while the capture region and the audio device stay usable and reach the core.
// Run with "display", the core runs on an Xvfb display of the test's own, and both pages offer
// that display as before. The full page is checked in English (and in Russian), the simple
// page in German (no display) or English; screenshots of each are kept as artefacts.
//
// Environment (set by the CTest registration): VELKORA_CORE_BIN, VELKORA_WEB_DIST (shell/dist),
// VELKORA_CHROMIUM, VELKORA_E2E_ARTIFACTS. The simple page is found beside this file's tree.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import {
  check,
  eventually,
  installFixturePlugin,
  runEndToEnd,
  screenshotAtRest,
  startDisplay,
  startPageServer,
  stopDisplay,
  stopHelper,
} from "../../../web/core/e2e/support.mjs";

const mode = process.argv[2];
if (mode !== "no-display" && mode !== "display") throw new Error(`usage: sources.mjs no-display|display (got ${mode})`);
const withDisplay = mode === "display";

const here = dirname(fileURLToPath(import.meta.url));
const fixtures = join(here, "fixtures");
const simpleDist = resolve(here, "..", "..", "..", "simple", "dist");
const PORT = "e2e:panel";
const EFFECT_ID = "e2e.ambient";
const DEFAULT_OUTPUT = 4294967295;

const step = (text) => console.log(`[${new Date().toISOString().slice(11, 23)}] ${text}`);

/** The core's own answer to `get_displays`: its list, or its error text. */
async function coreDisplays(rpc) {
  try {
    return { displays: await rpc.call("get_displays"), error: null };
  } catch (error) {
    return { displays: [], error: error.message };
  }
}

/**
 * A PulseAudio server of the test's own with one null sink, "Speakers", that the core started
 * after it reaches (and nothing else does): the audio picker then has a device to choose besides
 * the default output.
 */
async function startSoundServer(root) {
  const dir = join(root, "pulse");
  mkdirSync(join(dir, "run"), { recursive: true });
  mkdirSync(join(dir, "state"), { recursive: true });
  writeFileSync(join(dir, "client.conf"), "autospawn = no\n");
  const clients = { PULSE_RUNTIME_PATH: join(dir, "run"), PULSE_COOKIE: join(dir, "cookie"), PULSE_CLIENTCONFIG: join(dir, "client.conf") };
  // The sink is loaded before the socket: once the socket is there, so is the sink.
  const child = spawn(
    "pulseaudio",
    ["-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
      "--load=module-null-sink sink_name=speakers sink_properties=device.description=Speakers",
      "--load=module-native-protocol-unix"],
    { env: { ...process.env, ...clients, PULSE_STATE_PATH: join(dir, "state"), HOME: dir, DBUS_SESSION_BUS_ADDRESS: "disabled:" }, stdio: "ignore" },
  );
  await eventually(async () => existsSync(join(dir, "run", "native")) || child.exitCode !== null, 20_000, "the sound server's socket");
  check(child.exitCode === null, `the sound server ended (${child.exitCode})`);
  Object.assign(process.env, clients);
  delete process.env.PULSE_SERVER;
  return child;
}

/** Picks the option labelled `label` in the full page's select within `picker` (trigger, then option). */
async function pickOption(page, picker, label) {
  await picker.locator(".labeled-select-trigger").click();
  // An option's name is its label and then its description.
  const option = page.getByRole("option", { name: new RegExp(`^${label}`) });
  await option.waitFor({ timeout: 5_000 });
  await option.click();
  await option.waitFor({ state: "hidden", timeout: 5_000 });
}

let x;
let sound;
let simple;
const pageErrors = [];
await runEndToEnd(
  `sources-${mode}`,
  {
    prepare: async (ctx) => {
      installFixturePlugin(ctx.config, join(fixtures, "panel-device"), "e2e.panel_device");
      installFixturePlugin(ctx.config, join(fixtures, "ambient-effect"), EFFECT_ID, { withData: false });
      if (withDisplay) {
        x = await startDisplay();
        process.env.DISPLAY = x.display;
      } else {
        delete process.env.DISPLAY;
        sound = await startSoundServer(ctx.root);
      }
      delete process.env.WAYLAND_DISPLAY;
      // No session bus: the core's tray runs without.
      process.env.DBUS_SESSION_BUS_ADDRESS = `unix:path=${join(ctx.root, "no-bus")}`;
      simple = await startPageServer(simpleDist);
      ctx.defer(() => simple.close());
    },
    moreOrigins: () => [`http://127.0.0.1:${simple.address().port}`],
    page: { viewport: { width: 1280, height: 800 }, locale: "en-US", colorScheme: "light" },
    beforeOpen: ({ page }) => page.on("pageerror", (error) => pageErrors.push(String(error?.stack ?? error))),
    afterCore: async () => {
      await stopHelper(sound, "the sound server");
      await stopDisplay(x);
    },
  },
  async ({ env: { artifacts }, page, rpc, browser, wsUrl, consoleLines }) => {
    const scope = { port: PORT };
    const listed = await coreDisplays(rpc);
    if (withDisplay) check(listed.error === null && listed.displays.length === 1, `the core lists Xvfb's display (${JSON.stringify(listed)})`);
    else check(listed.error !== null && listed.error.length > 0, `the core cannot list displays without DISPLAY (${JSON.stringify(listed)})`);
    const display = listed.displays[0];
    const speakers = withDisplay ? undefined : (await rpc.call("get_audio_devices")).find((device) => device.name === "Speakers");
    if (!withDisplay) check(speakers !== undefined, "the core lists the test's sound server's sink");
    step(`the core's displays: ${JSON.stringify(listed)}`);

    // ---- The full page, in English: the strip, the effect, its sources ----
    const openFullPage = async (tab) => {
      const row = tab.locator(`[role="treeitem"][data-scope-key="dev:${PORT}"]`);
      await row.waitFor({ timeout: 20_000 });
      await row.click();
      const card = tab.getByTestId("effect-panel").locator(`[data-effect-id="${EFFECT_ID}"]`);
      await card.waitFor({ timeout: 20_000 });
      const side = tab.getByTestId("effect-side-panel");
      return { card, side };
    };
    const { card, side } = await openFullPage(page);
    await card.click();
    await side.locator(".effect-sources.is-open").waitFor({ timeout: 10_000 });
    const screenPicker = side.getByTestId("screen-source-picker");
    const regionPicker = side.getByTestId("screen-region-picker");
    const audioPicker = side.getByTestId("audio-source-picker");
    for (const picker of [screenPicker, regionPicker, audioPicker]) await picker.waitFor({ timeout: 5_000 });
    const unavailable = screenPicker.locator('[data-displays="unavailable"]');

    if (withDisplay) {
      check((await unavailable.count()) === 0, "the full page offers the display, with no line that it cannot");
      check((await screenPicker.locator(".labeled-select-value").textContent()) === "640x480", "the display's size beside its choice");
      await screenPicker.locator(".labeled-select-trigger").click();
      await page.getByRole("option", { name: display.name }).waitFor({ timeout: 5_000 });
      await page.keyboard.press("Escape");
      await page.getByRole("option", { name: display.name }).waitFor({ state: "hidden", timeout: 5_000 });
      await page.evaluate(() => document.activeElement?.blur());
      step("full page: the display is offered");
    } else {
      check((await unavailable.locator(".source-unavailable-line").textContent()) === "The displays cannot be listed", "the full page's line");
      check((await unavailable.locator(".source-unavailable-detail").textContent()) === listed.error, "the full page shows the core's reason");
      check((await screenPicker.locator(".labeled-select-trigger").count()) === 0, "no display choice where none can be listed");
      await eventually(
        async () => consoleLines.some((line) => line.includes("scope.screenIndex.load_failed") && line.includes(listed.error)),
        5_000,
        "the reason in the page's log",
      );
      // The capture region and the audio device reach the core.
      await pickOption(page, regionPicker, "Top Edge");
      await eventually(async () => (await rpc.call("get_scope_screen_state", scope)).selected_region.kind === "top", 5_000, "the top edge at the core");
      await pickOption(page, audioPicker, "Speakers");
      await eventually(async () => (await rpc.call("get_scope_audio_device_index", scope)).selected_index === speakers.index, 5_000, "the speakers at the core");
      step("full page: the line, the region and the audio device");
    }
    await screenshotAtRest(page, join(artifacts, `sources-${mode}-full.png`));

    // The full page in Russian, in the dark scheme: the line in place in another script.
    if (!withDisplay) {
      const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: "ru", colorScheme: "dark" });
      try {
        const tab = await context.newPage();
        await tab.goto(`${page.url()}`);
        const { side: ruSide } = await openFullPage(tab);
        const line = ruSide.locator('[data-displays="unavailable"]').locator(".source-unavailable-line");
        await line.waitFor({ timeout: 10_000 });
        check((await line.textContent()) === "Не удаётся получить список экранов", `the full page's line in Russian (${await line.textContent()})`);
        await screenshotAtRest(tab, join(artifacts, `sources-${mode}-full-ru-dark.png`));
      } finally {
        await context.close();
      }
    }

    // ---- The simple page, in German without a display: the device page of the strip ----
    const context = await browser.newContext({ viewport: { width: 1200, height: 820 }, locale: withDisplay ? "en-US" : "de", colorScheme: "light" });
    try {
      const tab = await context.newPage();
      tab.on("pageerror", (error) => pageErrors.push(String(error?.stack ?? error)));
      await tab.goto(`http://127.0.0.1:${simple.address().port}/?ws=${encodeURIComponent(wsUrl)}`);
      await tab.locator('.titlebar-items:not(.titlebar-measure) .connection-dot[data-connection-state="connected"]').waitFor({ timeout: 20_000 });
      await tab.locator(`[data-device-port="${PORT}"]`).first().click();
      const body = tab.locator(`.mode-panel[data-panel-effect="${EFFECT_ID}"] .mode-panel-body`);
      await body.waitFor({ timeout: 10_000 });
      const screenSource = body.locator('[data-source="screen"]');
      await screenSource.waitFor({ timeout: 10_000 });
      const region = body.locator('[data-control="screen-region"] select');
      const audio = body.locator('[data-control="audio-source"] select');
      if (withDisplay) {
        const choice = screenSource.locator('[data-control="screen-source"] select');
        check(await choice.isEnabled(), "the simple page's display choice is enabled");
        check((await choice.locator("option").allTextContents()).includes(display.name), "the simple page offers the display");
        check((await screenSource.locator('[data-control="screen-source"] .control-value').textContent()) === "640x480", "the display's size beside it");
        check((await screenSource.locator('[data-displays="unavailable"]').count()) === 0, "no line that the displays cannot be listed");
        step("simple page: the display is offered");
      } else {
        const line = screenSource.locator('[data-displays="unavailable"]');
        check((await line.locator(".source-unavailable-line").textContent()) === "Die Bildschirme können nicht aufgelistet werden", "the simple page's line in German");
        check((await line.locator(".source-unavailable-detail").textContent()) === listed.error, "the simple page shows the core's reason");
        check((await screenSource.locator('[data-control="screen-source"] select').count()) === 0, "no display choice where none can be listed");
        await region.selectOption("bottom");
        await eventually(async () => (await rpc.call("get_scope_screen_state", scope)).selected_region.kind === "bottom", 5_000, "the bottom edge at the core");
        await audio.selectOption(String(DEFAULT_OUTPUT));
        await eventually(async () => (await rpc.call("get_scope_audio_device_index", scope)).selected_index === DEFAULT_OUTPUT, 5_000, "the default output at the core");
        step("simple page: the line, the region and the audio device");
      }
      await screenshotAtRest(tab, join(artifacts, `sources-${mode}-simple.png`));
    } finally {
      await context.close();
    }
    check(pageErrors.length === 0, `page errors:\n${pageErrors.join("\n")}`);
  },
);
