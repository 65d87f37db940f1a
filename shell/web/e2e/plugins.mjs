// End-to-end test of the plugins page: the built page in Browser mode, in Chromium, against a real
// VelkoraCore with an effect plugin and a test extension in its plugins folder. The page lists
// the installed plugins by their localized names; a package built here from fixture files,
// chosen in the file input, installs through the import dialog and shows in the list; switching
// an effect plugin off takes its effects out of the core's effect list; deleting a plugin with its
// data removes both. Screenshots are kept as test artefacts.
//
// Environment (set by the CTest registration): VELKORA_CORE_BIN, VELKORA_WEB_DIST,
// VELKORA_CHROMIUM, VELKORA_E2E_ARTIFACTS.
import { createServer } from "node:http";
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { dirname, join, relative, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { check, eventually, hashedDir, installFixturePlugin, runEndToEnd, screenshotAtRest } from "../../../web/core/e2e/support.mjs";

const fixtures = join(dirname(fileURLToPath(import.meta.url)), "fixtures");
const AURORA = "e2e.aurora";
const SPARKLE = "e2e.sparkle";
const EXTENSION = "e2e.two_devices";
const PAGE_EXTENSION = "e2e.page_ext";

// ---- A stored (uncompressed) ZIP archive of a folder ----

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n += 1) {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function crc32(bytes) {
  let crc = 0xffffffff;
  for (const byte of bytes) crc = CRC_TABLE[(crc ^ byte) & 0xff] ^ (crc >>> 8);
  return (crc ^ 0xffffffff) >>> 0;
}

function filesOf(dir) {
  const out = [];
  for (const name of readdirSync(dir).sort()) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) out.push(...filesOf(path));
    else out.push(path);
  }
  return out;
}

function zipFolder(dir) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const path of filesOf(dir)) {
    const name = Buffer.from(relative(dir, path).split(sep).join("/"));
    const data = readFileSync(path);
    const crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(0, 6);
    local.writeUInt16LE(0, 8); // stored
    local.writeUInt32LE(0, 10);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(name.length, 26);
    local.writeUInt16LE(0, 28);
    locals.push(local, name, data);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0, 8);
    central.writeUInt16LE(0, 10);
    central.writeUInt32LE(0, 12);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(name.length, 28);
    central.writeUInt32LE(0, 38);
    central.writeUInt32LE(offset, 42);
    centrals.push(central, name);
    offset += local.length + name.length + data.length;
  }
  const directory = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(centrals.length / 2, 8);
  end.writeUInt16LE(centrals.length / 2, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, directory, end]);
}

await runEndToEnd(
  "plugins",
  {
    prepare: async (ctx) => {
      const { root, config } = ctx;
      installFixturePlugin(config, join(fixtures, "plugins-page", "aurora"), AURORA, { withData: false });
      installFixturePlugin(config, join(fixtures, "two-devices"), EXTENSION);
      ctx.packagePath = join(root, "sparkle-burst.velplugin");
      writeFileSync(ctx.packagePath, zipFolder(join(fixtures, "plugins-page", "sparkle-package")));

      // An extension whose page lives on a web server of its own (another origin than the interface).
      const extensionSite = createServer((request, response) => {
        response.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
        response.end(
          '<!doctype html><html><body style="font:16px sans-serif;padding:24px">' +
            '<h1 id="ext-title">Extension page</h1><pre id="ext-query"></pre>' +
            "<script>document.getElementById('ext-query').textContent = location.search;</script></body></html>",
        );
      });
      await new Promise((resolveListen) => extensionSite.listen(0, "127.0.0.1", resolveListen));
      ctx.defer(() => extensionSite.close());
      ctx.extensionPageUrl = `http://127.0.0.1:${extensionSite.address().port}/page.html?theme=light`;
      const pageExtensionDir = join(config, "plugins", hashedDir(PAGE_EXTENSION));
      mkdirSync(pageExtensionDir, { recursive: true });
      writeFileSync(
        join(pageExtensionDir, "manifest.json"),
        JSON.stringify({
          id: PAGE_EXTENSION,
          version: "0.1.0",
          name: "Page Extension",
          publisher: "Velkora Tests",
          type: "extension",
          language: "lua",
          entry: "main.lua",
          page_url: ctx.extensionPageUrl,
        }),
      );
      writeFileSync(join(pageExtensionDir, "main.lua"), "return { on_start = function() end }\n");
    },
    page: { viewport: { width: 1200, height: 800 }, colorScheme: "light" },
  },
  async ({ env: { artifacts }, config, corePort, page, rpc, packagePath }) => {
    await eventually(async () => (await page.locator('[data-notice-id="startup-status"]').count()) === 0, 20_000, "the start-up notice to go");

    const card = (id) => page.locator(`.plugin-card[data-plugin-id="${id}"]`);
    const tab = (name) => page.locator(`[role="tab"][data-tab="${name}"]`);

    // This build has no marketplace registry: the page opens on the installed effects, and its
    // marketplace tab says so and offers no refresh of it.
    await page.getByRole("button", { name: "Plugins", exact: true }).click();
    await page.locator(".plugins-page").waitFor({ timeout: 10_000 });
    check((await tab("effects").getAttribute("aria-selected")) === "true", "the page opens on the installed effects");
    await card(AURORA).waitFor({ timeout: 10_000 });
    const refresh = page.locator(".plugins-header-actions").getByRole("button", { name: /Refresh/ });
    check((await refresh.textContent()) === "Refresh", "the effects tab refreshes the plugins");
    await tab("market").click();
    await page.getByText("The marketplace is not configured in this build.").waitFor({ timeout: 5_000 });
    check((await refresh.count()) === 0, "no Refresh Marketplace without a marketplace");
    await screenshotAtRest(page, join(artifacts, "plugins-market-not-configured.png"));

    // The installed plugins, by their localized names.
    await tab("effects").click();
    await card(AURORA).waitFor({ timeout: 10_000 });
    check((await card(AURORA).locator(".plugin-card-title").textContent()) === "Aurora Glow", "the effect's localized name");
    check((await card(AURORA).locator(".plugin-tag").first().textContent()) === "Ambient", "the effect's localized group");
    check(
      (await card(AURORA).locator(".plugin-card-meta").textContent()).includes("Velkora Tests · v1.2.0 · MIT"),
      "the effect's meta line",
    );
    // Its repository opens in a window of its own, cut off from this page and told nothing of
    // this page's address (the repository's port refuses: only the request is looked at).
    const asked = [];
    const record = (request) => asked.push(request);
    page.context().on("request", record);
    const popupOpened = page.context().waitForEvent("page");
    await card(AURORA).getByRole("button", { name: "Open repository for Aurora Glow" }).click();
    const popup = await popupOpened;
    const visit = await eventually(
      async () => asked.find((request) => request.url() === "http://127.0.0.1:9/e2e-aurora"),
      10_000,
      `the repository's request (asked: ${asked.map((request) => request.url()).join(", ")})`,
    );
    page.context().off("request", record);
    check(visit.headers().referer === undefined, `the repository is asked for without a referrer (${visit.headers().referer})`);
    // Asked once the window has gone where it was sent (the page it held meanwhile goes with it).
    await eventually(() => popup.evaluate(() => window.opener === null), 10_000, "the repository's window to have no opener");
    await popup.close();

    await tab("extensions").click();
    await card(EXTENSION).waitFor({ timeout: 5_000 });
    check((await card(EXTENSION).locator(".plugin-card-title").textContent()) === "Two Devices", "the extension's name");
    // An extension's page opens in a frame with the extension id, the locale and the core's address.
    await card(PAGE_EXTENSION).waitFor({ timeout: 5_000 });
    await screenshotAtRest(page, join(artifacts, "plugins-extensions.png"));
    await card(PAGE_EXTENSION).getByRole("button", { name: "Open Page" }).click();
    const frame = page.locator(`.extension-page-shell[data-ext-id="${PAGE_EXTENSION}"] iframe`);
    await frame.waitFor({ timeout: 10_000 });
    const src = new URL(await frame.getAttribute("src"));
    check(src.searchParams.get("extId") === PAGE_EXTENSION && src.searchParams.get("locale") === "en-US", `the page address (${src})`);
    check(src.searchParams.get("wsUrl") === `ws://127.0.0.1:${corePort}` && src.searchParams.get("theme") === "light", `the page query (${src})`);
    const sandbox = (await frame.getAttribute("sandbox")) ?? "";
    check(sandbox.includes("allow-scripts") && !sandbox.includes("allow-top-navigation"), `the frame's sandbox (${sandbox})`);
    const inner = page.frameLocator(`.extension-page-shell[data-ext-id="${PAGE_EXTENSION}"] iframe`);
    await eventually(async () => ((await inner.locator("#ext-query").textContent()) ?? "").includes(`extId=${PAGE_EXTENSION}`), 10_000, "the extension page to read its query");
    await page.locator(".extension-page-loading").waitFor({ state: "detached", timeout: 10_000 });
    await screenshotAtRest(page, join(artifacts, "extension-page.png"));
    await page.getByRole("button", { name: "Plugins", exact: true }).click();
    await page.locator(".plugins-page").waitFor({ timeout: 10_000 });

    await tab("effects").click();
    await card(AURORA).waitFor({ timeout: 5_000 });
    await screenshotAtRest(page, join(artifacts, "plugins-effects.png"));

    // A package chosen in the file input installs through the import dialog.
    await page.getByTestId("plugin-import-input").setInputFiles(packagePath);
    const dialog = page.getByTestId("import-dialog");
    await dialog.waitFor({ timeout: 15_000 });
    check((await dialog.locator(".import-dialog-file").textContent()) === "sparkle-burst.velplugin", "the dialog names the file");
    check((await dialog.locator(`[data-candidate-id="${SPARKLE}"] .import-candidate-name`).textContent()) === "Sparkle Burst", "the candidate's name");
    check((await dialog.locator('input[type="checkbox"]').count()) === 0, "a single candidate has no check box");
    // Its laid-out width, which the opening scale does not change.
    const dialogWidth = await dialog.evaluate((element) => element.offsetWidth);
    check(dialogWidth === 560, `the import dialog is 560 px wide (${dialogWidth})`);
    await screenshotAtRest(page, join(artifacts, "plugins-import-dialog.png"));
    await dialog.getByRole("button", { name: "Install" }).click();
    await dialog.waitFor({ state: "detached", timeout: 15_000 });
    await card(SPARKLE).waitFor({ timeout: 15_000 });
    check((await card(SPARKLE).locator(".plugin-card-title").textContent()) === "Sparkle Burst", "the installed plugin shows by its name");
    await page.getByText("Installed 1 plugins").first().waitFor({ timeout: 5_000 });
    const listed = await rpc.call("get_plugins");
    check(listed.effects.some((effect) => effect.id === SPARKLE), "the core lists the installed plugin");

    // Switching an effect plugin off takes its effects out of the core's list.
    const effectIds = async () => (await rpc.call("get_effects")).map((effect) => effect.id);
    await eventually(async () => (await effectIds()).includes(AURORA), 10_000, "the core to list the effect of the plugin");
    check((await card(AURORA).getByLabel("Disable effect: Aurora Glow").count()) === 1, "the switch is labelled by its action");
    await card(AURORA).locator(".plugin-card-switch").click();
    await eventually(async () => (await card(AURORA).getAttribute("data-enabled")) === "false", 10_000, "the card to show the plugin off");
    await eventually(async () => !(await effectIds()).includes(AURORA), 10_000, "the effect to leave the core's list");
    const effects = await rpc.call("get_plugins");
    check(effects.effects.find((effect) => effect.id === AURORA)?.enabled === false, "the core keeps the plugin off");
    await screenshotAtRest(page, join(artifacts, "plugins-effect-disabled.png"));

    // Delete with its data from the card's menu.
    const sparkleData = join(config, "data", hashedDir(SPARKLE));
    mkdirSync(sparkleData, { recursive: true });
    writeFileSync(join(sparkleData, "state.json"), "{}");
    await card(SPARKLE).click({ button: "right" });
    await page.getByRole("menuitem", { name: "Delete Plugin" }).click();
    const confirm = page.getByTestId("plugin-delete-dialog");
    await confirm.waitFor({ timeout: 5_000 });
    await confirm.getByText('Are you sure you want to delete "Sparkle Burst"?').waitFor({ timeout: 5_000 });
    await confirm.getByLabel("Also delete plugin data").check();
    await screenshotAtRest(page, join(artifacts, "plugins-delete-dialog.png"));
    await confirm.getByRole("button", { name: "Delete", exact: true }).click();
    await confirm.waitFor({ state: "detached", timeout: 15_000 });
    await card(SPARKLE).waitFor({ state: "detached", timeout: 15_000 });
    const after = await rpc.call("get_plugins");
    check(!after.effects.some((effect) => effect.id === SPARKLE), "the core no longer lists the deleted plugin");
    check(!existsSync(sparkleData), "the deleted plugin's data folder is gone");
    check(!existsSync(join(config, "plugins", hashedDir(SPARKLE))), "the deleted plugin's folder is gone");

    // The same page in the dark colour scheme.
    await page.emulateMedia({ colorScheme: "dark" });
    await screenshotAtRest(page, join(artifacts, "plugins-effects-dark.png"));
    // A narrow window: one column of cards, the toolbar wraps.
    await page.setViewportSize({ width: 760, height: 700 });
    await screenshotAtRest(page, join(artifacts, "plugins-effects-narrow-dark.png"));
    console.log(`plugins page checked; screenshots in ${artifacts}`);
  },
);
