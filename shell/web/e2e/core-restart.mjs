// End-to-end test of both built pages (shell/dist and simple/dist) across a restart of the core, in
// Browser mode, in Chromium. The page's `?ws=` names a loopback relay of this test that forwards to
// whichever core runs (a restarted core listens on a port of the system's choosing, while the page
// keeps the address it was given). The core stops, the page shows itself disconnected; a new core
// starts on the same configuration with one device more, and the page reconnects on its own and
// its requests work again: a rename (full page) or "Turn All Off" (simple page) reaches the new
// core, and the change it announces brings the new core's device list, panel included, into the
// page. Screenshots before and after the restart are kept.
//
// Environment (set by the CTest registration): VELKORA_CORE_BIN, VELKORA_CHROMIUM,
// VELKORA_E2E_ARTIFACTS. The two pages are found beside this file's tree.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import {
  check,
  connectRpc,
  eventually,
  hashedDir,
  installFixturePlugin,
  launchBrowser,
  required,
  screenshotAtRest,
  startCore,
  startPageServer,
  stopCore,
  withDeadline,
} from "../../../web/core/e2e/support.mjs";
import { startRelay } from "../../../web/core/e2e/relay.mjs";

const coreBin = required("VELKORA_CORE_BIN");
const chromiumBin = required("VELKORA_CHROMIUM");
const artifacts = resolve(required("VELKORA_E2E_ARTIFACTS"));
const here = dirname(fileURLToPath(import.meta.url));
const fixture = join(here, "fixtures", "two-devices");
const LAMP = "e2e:lamp";
const PANEL = "e2e:panel";

const step = (text) => console.log(`[${new Date().toISOString().slice(11, 23)}] ${text}`);

// An extension that the restarted core has in addition: one more device.
const PANEL_EXTENSION = `
return {
  on_start = function()
    ext.register_device({controller_port = '${PANEL}', model = 'Ceiling Panel', device_type = 'light',
                         outputs = {{id = 'panel', name = 'Panel', leds_count = 16}}})
  end,
}
`;

function installPanelExtension(configDir) {
  const id = "e2e.panel";
  const folder = join(configDir, "plugins", hashedDir(id));
  mkdirSync(folder, { recursive: true });
  const manifest = { id, version: "1.0.0", name: "Panel", publisher: "Velkora Tests", type: "extension", language: "lua", entry: "main.lua" };
  writeFileSync(join(folder, "manifest.json"), JSON.stringify(manifest));
  writeFileSync(join(folder, "main.lua"), PANEL_EXTENSION);
}

const INTERFACES = [
  {
    name: "full",
    dist: resolve(here, "..", "..", "dist"),
    connection: (page, state) => page.locator(`[data-connection-state="${state}"]`).first(),
    device: (page, port) => page.locator(`[role="treeitem"][data-scope-key="dev:${port}"]`),
    // Rename the lamp from its row's menu; the new core stores the nickname.
    async act(page, rpc) {
      const row = page.locator(`[role="treeitem"][data-scope-key="dev:${LAMP}"]`);
      await row.click({ button: "right" });
      await page.getByRole("menuitem", { name: "Rename Device" }).click();
      const dialog = page.getByTestId("rename-dialog");
      await dialog.waitFor({ timeout: 5_000 });
      await dialog.locator('input[name="nickname"]').fill("Lamp Again");
      await dialog.getByRole("button", { name: "Save" }).click();
      await eventually(
        async () => (await rpc.call("get_devices")).some((device) => device.port === LAMP && device.nickname === "Lamp Again"),
        10_000,
        "the new core to hold the nickname",
      );
    },
  },
  {
    name: "simple",
    dist: resolve(here, "..", "..", "..", "simple", "dist"),
    connection: (page, state) =>
      page.locator(`.titlebar > .titlebar-items:not(.titlebar-measure) .connection-dot[data-connection-state="${state}"]`),
    device: (page, port) => page.locator(`[data-device-port="${port}"]`).first(),
    // "Turn All Off" in the title bar; the new core turns every device off.
    async act(page, rpc) {
      await page.locator('.titlebar > .titlebar-items:not(.titlebar-measure) [data-titlebar="all-off"]').click();
      await eventually(
        async () => {
          const devices = await rpc.call("get_devices");
          return devices.length === 3 && devices.every((device) => device.power?.effective_is_off === true);
        },
        10_000,
        "every device of the new core to be off",
      );
    },
  },
];

async function runInterface(browser, ui) {
  const root = mkdtempSync(join(tmpdir(), `velkora-e2e-restart-${ui.name}-`));
  const config = join(root, "config");
  installFixturePlugin(config, fixture, "e2e.two_devices");
  const server = await startPageServer(ui.dist);
  const pageOrigin = `http://127.0.0.1:${server.address().port}`;
  const relay = await startRelay();
  let core = startCore(coreBin, root, pageOrigin);
  let rpc;
  let page;
  const consoleLines = [];
  const pageErrors = [];
  try {
    relay.target(await withDeadline(core.port, 20_000, "the first core's port"));
    page = await browser.newPage({ viewport: { width: 1100, height: 720 }, locale: "en-US", colorScheme: "light" });
    page.on("console", (message) => consoleLines.push(`${message.type()}: ${message.text()}`));
    page.on("pageerror", (error) => pageErrors.push(String(error?.stack ?? error)));
    await page.goto(`${pageOrigin}/?ws=${encodeURIComponent(`ws://127.0.0.1:${relay.port}`)}`);
    await ui.connection(page, "connected").waitFor({ timeout: 20_000 });
    await ui.device(page, LAMP).waitFor({ timeout: 20_000 });
    check((await ui.device(page, PANEL).count()) === 0, "the first core has no panel");
    step(`${ui.name}: connected to the first core`);
    await screenshotAtRest(page, join(artifacts, `restart-${ui.name}-before.png`));

    core.child.kill("SIGTERM");
    const first = await withDeadline(core.exited, 15_000, "the first core to end");
    check(first.code === 0, `the first core ended with ${first.code ?? first.signal}`);
    relay.target(null);
    await ui.connection(page, "disconnected").waitFor({ timeout: 10_000 });
    step(`${ui.name}: the page shows the core gone`);

    // The new core, on the same configuration with one extension more; the page is let through
    // once its devices are there, so that only a request of the page can show them.
    installPanelExtension(config);
    core = startCore(coreBin, root, pageOrigin);
    const port = await withDeadline(core.port, 20_000, "the second core's port");
    rpc = await connectRpc(port);
    await eventually(async () => (await rpc.call("get_devices")).some((device) => device.port === PANEL), 20_000,
      "the second core's panel");
    const restarted = Date.now();
    relay.target(port);
    await ui.connection(page, "connected").waitFor({ timeout: 15_000 });
    step(`${ui.name}: reconnected ${Date.now() - restarted} ms after the new core was there`);
    await ui.act(page, rpc);
    step(`${ui.name}: the page's request reached the new core`);
    await ui.device(page, PANEL).waitFor({ timeout: 15_000 });
    await ui.device(page, LAMP).waitFor({ timeout: 5_000 });
    await screenshotAtRest(page, join(artifacts, `restart-${ui.name}-after.png`));
    check(pageErrors.length === 0, `page errors:\n${pageErrors.join("\n")}`);
  } catch (error) {
    await page?.screenshot({ path: join(artifacts, `restart-${ui.name}-failed.png`) }).catch(() => undefined);
    throw new Error(`${ui.name} page: ${error.stack ?? error}\npage console:\n${consoleLines.join("\n")}\ncore standard error:\n${core.stderr()}`);
  } finally {
    rpc?.close();
    await page?.close().catch(() => undefined);
    relay.close();
    server.close();
    const ended = await stopCore(core);
    rmSync(root, { recursive: true, force: true });
    if (ended.code !== 0) throw new Error(`${ui.name}: VelkoraCore ended with ${ended.code ?? ended.signal}:\n${core.stderr()}`);
  }
}

async function main() {
  mkdirSync(artifacts, { recursive: true });
  const browser = await launchBrowser(chromiumBin);
  let failed = false;
  try {
    for (const ui of INTERFACES) {
      try {
        await runInterface(browser, ui);
      } catch (error) {
        failed = true;
        console.error(error.message ?? error);
      }
    }
  } finally {
    await withDeadline(browser.close(), 20_000, "the browser to close").catch(() => undefined);
  }
  process.exit(failed ? 1 : 0);
}

setTimeout(() => {
  console.error("the test did not finish within 170 s");
  process.exit(1);
}, 170_000).unref();

await main();
