// End-to-end test of the built simple page against a real VelkoraCore that is not there yet when
// the page opens, in Chromium, with every request of the page watched.
//
// 1. Browser mode: the page's `?ws=` names a loopback relay of this test that refuses every
//    connection until the core is up. After the page's first failed attempt and two more (its
//    retries, every 2 s, are the clock), the core starts; once it has its devices and effects the
//    relay lets the page through, and the devices, with the mode they run, appear within 3 s. On
//    the device page a mode switch sends the old mode's panel off with its leave motion (and the
//    plain fade with reduced motion); the title bar's logo, badge and the page's one pulse are
//    checked as drawn.
// 2. The page as the Linux desktop shell shows it (a stand-in of the shell's page interface that
//    names the platform "linux" and hands over the core's address): the settings page offers the
//    three X11 reading methods by their Linux names, says that updates are not configured, has no
//    Contact card without addresses, and stays within its 1,500 px column.
// Throughout, the page asks for nothing but its own files and the core's WebSocket (the browser
// resolves no name but 127.0.0.1 anyway). Screenshots of each view in light and dark are kept.
//
// Environment (set by the CTest registration): VELKORA_CORE_BIN, VELKORA_WEB_DIST,
// VELKORA_CHROMIUM, VELKORA_E2E_ARTIFACTS.
import { cpSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import {
  check,
  connectRpc,
  e2eEnvironment,
  eventually,
  hashedDir,
  installFixturePlugin,
  launchBrowser,
  screenshotAtRest,
  startCore,
  startPageServer,
  stopCoreCleanly,
  withDeadline,
} from "../../../web/core/e2e/support.mjs";
import { startRelay } from "../../../web/core/e2e/relay.mjs";

const fixtures = join(dirname(fileURLToPath(import.meta.url)), "fixtures");
const EFFECT_ID = "e2e.tinted_glow";
// A second effect, the first one's script under another id and name.
const OTHER_EFFECT_ID = "e2e.plain_glow";
const LAMP = "e2e:lamp";
const STRIP = "e2e:strip";
const BAR = ".titlebar > .titlebar-items:not(.titlebar-measure)";

const step = (text) => console.log(`[${new Date().toISOString().slice(11, 23)}] ${text}`);

setTimeout(() => {
  console.error("the test did not finish within 160 s");
  process.exit(1);
}, 160_000).unref();

function installOtherEffect(config) {
  const folder = join(config, "plugins", hashedDir(OTHER_EFFECT_ID));
  mkdirSync(folder, { recursive: true });
  cpSync(join(fixtures, "test-effect", "main.lua"), join(folder, "main.lua"));
  const manifest = JSON.parse(readFileSync(join(fixtures, "test-effect", "manifest.json"), "utf8"));
  writeFileSync(join(folder, "manifest.json"), JSON.stringify({ ...manifest, id: OTHER_EFFECT_ID, name: "Plain Glow", icon: "Moon" }));
}

/** Watches every request and WebSocket of a page; `strays()` lists what went elsewhere. */
function watchRequests(page, pageOrigin, wsUrl) {
  const requests = [];
  const sockets = [];
  let failedAttempts = 0;
  page.on("request", (request) => requests.push(request.url()));
  page.on("websocket", (socket) => {
    sockets.push(socket.url());
    let opened = false;
    socket.on("framereceived", () => {
      opened = true;
    });
    socket.on("close", () => {
      if (!opened) failedAttempts += 1;
    });
  });
  return {
    failedAttempts: () => failedAttempts,
    strays: () => [
      ...requests.filter((url) => !url.startsWith(`${pageOrigin}/`)),
      ...sockets.filter((url) => new URL(url).href !== new URL(wsUrl).href),
    ],
    summary: () => `${requests.length} requests, ${sockets.length} WebSocket attempts`,
  };
}

/** The leaving panel's motion as drawn (read in the page as soon as the panel leaves). */
async function leaveMotion(page, effectId) {
  const handle = await page.waitForFunction(
    (selector) => {
      const element = document.querySelector(selector);
      if (!element) return null;
      const style = getComputedStyle(element);
      return { name: style.animationName, duration: style.animationDuration, leaving: element.getAnimations().map((a) => a.animationName) };
    },
    `.mode-panel-leaving[data-leaving-effect="${effectId}"] > .mode-panel`,
    { polling: "raf", timeout: 5_000 },
  );
  return handle.jsonValue();
}

const shellStandIn = (wsUrl) => `
  window.__VELKORA__ = {
    os: { platform: "linux", family: "unix", type: "linux", arch: "x86_64", eol: "\\n", exe_extension: "" },
    invoke: async (command, args) => {
      const answers = {
        get_core_ws_connection: { wsUrl: ${JSON.stringify(wsUrl)} },
        get_app_config: { windowCloseBehavior: "ask", launchOnStartup: false },
        set_app_config: args && args.config,
        get_system_info: { osPlatform: "linux", osVersion: "12", osBuild: "6.1.0", arch: "x86_64" },
        get_shell_config_dir: null,
        "app.version": "3.0.1",
        "app.framework_version": "2.50.6",
      };
      return command in answers ? answers[command] : null;
    },
    listen: async () => async () => undefined,
  };
`;

const env = e2eEnvironment();
mkdirSync(env.artifacts, { recursive: true });
const root = mkdtempSync(join(tmpdir(), "velkora-e2e-simple-late-"));
const config = join(root, "config");
installFixturePlugin(config, join(fixtures, "devices-extension"), "e2e.simple_devices", { withData: false });
installFixturePlugin(config, join(fixtures, "test-effect"), EFFECT_ID, { withData: false });
installOtherEffect(config);
const server = await startPageServer(env.dist);
const pageOrigin = `http://127.0.0.1:${server.address().port}`;
const relay = await startRelay();
const wsUrl = `ws://127.0.0.1:${relay.port}`;
const browser = await launchBrowser(env.chromiumBin);
const pageErrors = [];
const consoleLines = [];
let core = null;
let rpc = null;
let page = null;
let failed = false;

async function openPage(options, init) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 820 }, locale: "en-US", colorScheme: "light", ...options });
  if (init) await context.addInitScript(init);
  const opened = await context.newPage();
  opened.on("pageerror", (error) => pageErrors.push(String(error?.stack ?? error)));
  opened.on("console", (message) => consoleLines.push(`${message.type()}: ${message.text()}`));
  return opened;
}

const shot = async (name) => {
  await page.emulateMedia({ colorScheme: "light" });
  await screenshotAtRest(page, join(env.artifacts, `simple-late-${name}.png`));
  await page.emulateMedia({ colorScheme: "dark" });
  await screenshotAtRest(page, join(env.artifacts, `simple-late-${name}-dark.png`));
  await page.emulateMedia({ colorScheme: "light" });
};

try {
  // ---- 1. Browser mode, the core late ----
  page = await openPage();
  const watched = watchRequests(page, pageOrigin, wsUrl);
  await page.goto(`${pageOrigin}/?ws=${encodeURIComponent(wsUrl)}`);
  await eventually(async () => watched.failedAttempts() >= 1, 10_000, "the page's first attempt to fail");
  step("the page's first attempt failed");
  await eventually(async () => watched.failedAttempts() >= 3, 15_000, "two more attempts of the page");
  await page.locator(`${BAR} .connection-dot:not([data-connection-state="connected"])`).waitFor({ timeout: 5_000 });
  await page.locator(".device-grid-empty").waitFor({ timeout: 5_000 });
  await shot("waiting");
  step(`the page has tried ${watched.failedAttempts()} times; the core starts`);

  core = startCore(env.coreBin, root, pageOrigin);
  const corePort = await withDeadline(core.port, 20_000, "the core's port");
  rpc = await connectRpc(corePort);
  await eventually(async () => (await rpc.call("get_devices")).length === 2, 20_000, "the core's two devices");
  await eventually(async () => (await rpc.call("get_effects")).length >= 2, 20_000, "the core's two effects");
  await rpc.call("set_scope_effect", { port: LAMP, effectId: EFFECT_ID });
  // The page can reach the core from here on.
  const opened = Date.now();
  relay.target(corePort);
  const lampCard = page.locator(`[data-device-port="${LAMP}"]`);
  await lampCard.waitFor({ timeout: 3_000 });
  await page.locator(`[data-device-port="${STRIP}"]`).waitFor({ timeout: 3_000 });
  // The mode the lamp runs is named on its card once the page has the effect catalogue.
  await lampCard.locator(".effect-badge", { hasText: "Tinted Glow" }).waitFor({ timeout: 3_000 });
  const took = Date.now() - opened;
  check(took <= 3_000, `the devices and modes took ${took} ms`);
  step(`devices and modes shown ${took} ms after the core's port opened`);
  await page.locator(`${BAR} .connection-dot[data-connection-state="connected"]`).waitFor({ timeout: 5_000 });
  await shot("grid");

  // ---- The title bar as drawn ----
  const drawn = await page.evaluate((bar) => {
    const items = document.querySelector(bar);
    const box = (element) => {
      const rect = element.getBoundingClientRect();
      return { width: rect.width, height: rect.height, x: rect.x + rect.width / 2, y: rect.y + rect.height / 2 };
    };
    const logo = items.querySelector(".titlebar-logo");
    const badge = items.querySelector(".user-badge");
    const badgeBox = box(badge);
    let pulses = 0;
    for (const sheet of document.styleSheets) {
      for (const rule of sheet.cssRules) if (rule instanceof CSSKeyframesRule && rule.name === "velkora-pulse") pulses += 1;
    }
    return {
      logo: box(logo),
      brand: box(items.querySelector(".titlebar-brand")),
      mask: getComputedStyle(logo).maskSize || getComputedStyle(logo).webkitMaskSize,
      badgePointer: getComputedStyle(badge).pointerEvents,
      badgeFocus: badge.tabIndex,
      badgeHidden: badge.getAttribute("aria-hidden"),
      underBadge: document.elementFromPoint(badgeBox.x, badgeBox.y)?.className ?? null,
      pulses,
    };
  }, BAR);
  check(drawn.logo.width === 50 && drawn.logo.height === 50, `the logo mark is ${drawn.logo.width} x ${drawn.logo.height}`);
  check(drawn.brand.width === 60 && drawn.brand.height === 60, `the logo's box is ${drawn.brand.width} x ${drawn.brand.height}`);
  check(drawn.mask === "contain", `the logo's mask size is ${drawn.mask}`);
  check(drawn.badgePointer === "none" && drawn.badgeFocus === -1 && drawn.badgeHidden === "true", `the badge: ${JSON.stringify(drawn)}`);
  check(drawn.underBadge === "titlebar-drag", `under the badge lies ${drawn.underBadge}`);
  check(drawn.pulses === 1, `${drawn.pulses} keyframes named velkora-pulse`);
  step("title bar: 50 px logo in its 60 px box, a decorative badge over the drag region, one pulse");

  // ---- The device page: a mode switch and the leaving panel ----
  await lampCard.click();
  await page.locator(`.mode-panel[data-panel-effect="${EFFECT_ID}"] .mode-panel-body`).waitFor({ timeout: 5_000 });
  await shot("device-page");
  await page.locator(`.mode-card[data-effect-id="${OTHER_EFFECT_ID}"]`).click();
  const leave = await leaveMotion(page, EFFECT_ID);
  check(leave.name === "velkora-panel-drop, velkora-fade-out" && leave.duration === "0.42s, 0.26s",
    `the leaving panel moves with ${JSON.stringify(leave)}`);
  await page.locator(`.mode-panel[data-panel-effect="${OTHER_EFFECT_ID}"] .mode-panel-body`).waitFor({ timeout: 5_000 });
  await page.locator(".mode-panel-leaving").waitFor({ state: "detached", timeout: 5_000 });
  await eventually(async () => (await rpc.call("get_device", { port: LAMP })).mode.effective_effect_id === OTHER_EFFECT_ID,
    5_000, "the lamp on the other effect");
  await page.emulateMedia({ reducedMotion: "reduce" });
  await page.locator(`.mode-card[data-effect-id="${EFFECT_ID}"]`).click();
  const reduced = await leaveMotion(page, OTHER_EFFECT_ID);
  check(reduced.name === "velkora-panel-fade-out" && reduced.duration === "0.14s", `with reduced motion: ${JSON.stringify(reduced)}`);
  await page.emulateMedia({ reducedMotion: "no-preference" });
  await page.locator(".mode-panel-leaving").waitFor({ state: "detached", timeout: 5_000 });
  step("the old mode's panel leaves with its motion, and with the plain fade under reduced motion");

  // The rename dialog, for a look.
  await page.locator(".device-hero-name .icon-button").click();
  await page.locator('[role="dialog"] input').waitFor({ timeout: 5_000 });
  await shot("rename");
  await page.keyboard.press("Escape");
  await page.locator('[role="dialog"]').waitFor({ state: "detached", timeout: 5_000 });

  check(watched.strays().length === 0, `requests elsewhere: ${watched.strays().join(", ")}`);
  step(`Browser mode: ${watched.summary()}, none elsewhere`);
  await page.context().close();

  // ---- 2. The page as the Linux shell shows it ----
  page = await openPage({ viewport: { width: 1900, height: 900 } }, shellStandIn(wsUrl));
  const inShell = watchRequests(page, pageOrigin, wsUrl);
  await page.goto(`${pageOrigin}/`);
  await page.locator(`${BAR} .connection-dot[data-connection-state="connected"]`).waitFor({ timeout: 10_000 });
  await page.locator(`[data-device-port="${LAMP}"]`).waitFor({ timeout: 5_000 });
  await page.locator(`${BAR} [data-titlebar="settings"]`).click();
  const method = page.locator('[data-control="capture-method"] select');
  await method.waitFor({ timeout: 5_000 });
  await eventually(async () => !(await method.isDisabled()), 10_000, "the reading mode to load");
  const names = await method.locator("option").allTextContents();
  check(JSON.stringify(names) === JSON.stringify(["X11 Shared Memory", "X11 Shared Memory (Fast Scaling)", "X11 GetImage"]),
    `the reading modes are ${JSON.stringify(names)}`);
  await method.selectOption("gdi");
  await eventually(async () => (await rpc.call("get_capture_method")) === "gdi", 5_000, "the core to read with X11 GetImage");
  const description = await page.locator('[data-control="capture-method"] .control-description').textContent();
  check(description.startsWith("Most compatible: reads the whole screen over the X connection"), `the description reads ${description}`);
  const settingsText = await page.locator(".settings-page").textContent();
  check(!/DXGI|Desktop Duplication|Windows 10|GDI/.test(settingsText), "Windows wording on the settings page");
  await page.locator('[data-action="check-update"][data-updates="not-configured"]', { hasText: "Updates not configured" }).waitFor({ timeout: 5_000 });
  check((await page.locator('[data-settings-card="contact"]').count()) === 0, "a Contact card without addresses");
  await page.locator('[data-settings-card="about"] .about-line', { hasText: "3.0.1" }).waitFor({ timeout: 5_000 });
  const column = await page.locator(".settings-page").evaluate((element) => element.getBoundingClientRect().width);
  check(column === 1500, `the settings column is ${column} px wide in a 1,900 px window`);
  step("Linux: the X11 reading modes, updates not configured, no Contact card, a 1,500 px column");
  await page.setViewportSize({ width: 1200, height: 820 });
  await shot("settings-linux");

  // The advanced-mode dialog, for a look.
  await page.locator(`${BAR} [data-titlebar="advanced-mode"]`).click();
  await page.locator('[role="dialog"]', { hasText: "Switch to Advanced Mode" }).waitFor({ timeout: 5_000 });
  await shot("advanced-mode");
  await page.keyboard.press("Escape");

  check(inShell.strays().length === 0, `requests elsewhere: ${inShell.strays().join(", ")}`);
  step(`shell: ${inShell.summary()}, none elsewhere`);
  check(pageErrors.length === 0, `page errors:\n${pageErrors.join("\n")}`);
} catch (error) {
  failed = true;
  console.error(error);
  await page?.screenshot({ path: join(env.artifacts, "simple-late-failed.png") }).catch(() => undefined);
  console.error(`page console:\n${consoleLines.join("\n")}`);
  if (core) console.error(`core standard error:\n${core.stderr()}`);
} finally {
  rpc?.close();
  await withDeadline(browser.close().catch(() => undefined), 20_000, "the browser to close").catch(() => undefined);
  relay.close();
  server.close();
  if (core && !(await stopCoreCleanly(core))) failed = true;
  rmSync(root, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
