// End-to-end test of the device views: the built page in Browser mode, in Chromium, against a real
// VelkoraCore with a test extension (fixtures/two-devices) that registers two devices, one of them
// with two outputs. The sidebar's tree and the home cards show both by name; a rename from a row's
// menu reaches the core and the page redraws from "devices-changed"; a device the extension
// removes leaves the tree and the selection moves to the first device left. Screenshots of the
// home page with devices and with none are kept as test artefacts.
//
// Environment (set by the CTest registration): VELKORA_CORE_BIN, VELKORA_WEB_DIST,
// VELKORA_CHROMIUM, VELKORA_E2E_ARTIFACTS.
import { writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { check, eventually, installFixturePlugin, runEndToEnd, screenshotAtRest, settled } from "../../../web/core/e2e/support.mjs";

const fixture = join(dirname(fileURLToPath(import.meta.url)), "fixtures", "two-devices");
const EXTENSION_ID = "e2e.two_devices";
const LAMP = "e2e:lamp";
const STRIP = "e2e:strip";

let dataDir;
await runEndToEnd(
  "device-views",
  {
    prepare: ({ config }) => {
      dataDir = installFixturePlugin(config, fixture, EXTENSION_ID);
    },
    page: { viewport: { width: 1200, height: 800 }, colorScheme: "light" },
  },
  async ({ env: { artifacts }, page, rpc }) => {
    const row = (key) => page.locator(`[role="treeitem"][data-scope-key="${key}"]`);
    const card = (port) => page.locator(`.home-card[data-port="${port}"]`);

    // Both devices, by display name, in the tree and on the home page.
    await row(`dev:${LAMP}`).waitFor({ timeout: 20_000 });
    await row(`dev:${STRIP}`).waitFor({ timeout: 20_000 });
    check((await row(`dev:${LAMP}`).locator(".tree-row-name").textContent()) === "Desk Lamp", "the lamp's row name");
    check((await row(`dev:${STRIP}`).locator(".tree-row-name").textContent()) === "Shelf Strip", "the strip's row name");
    check((await card(LAMP).locator(".home-card-title").textContent()) === "Desk Lamp", "the lamp's card title");
    check((await card(STRIP).locator(".home-card-title").textContent()) === "Shelf Strip", "the strip's card title");
    // Without a picture of their own the cards show the pictures of their types.
    for (const port of [LAMP, STRIP]) {
      const picture = card(port).locator("[data-picture-source]");
      check((await picture.getAttribute("data-picture-source")) === "preset", `the card of ${port} shows its type's picture`);
      await eventually(
        async () => picture.locator("img").evaluate((image) => image.complete && image.naturalWidth > 0),
        5_000,
        `the picture of ${port} to load`,
      );
    }
    // Let the start-up notices settle before the picture is taken.
    await eventually(async () => (await page.locator('[data-notice-id="startup-status"]').count()) === 0, 20_000, "the start-up notice to go");
    await screenshotAtRest(page, join(artifacts, "home-with-devices.png"));

    // The strip, with two outputs, opens its output rows on the device page.
    await row(`dev:${STRIP}`).click();
    await row(`out:${STRIP}:left`).waitFor({ timeout: 5_000 });
    await row(`out:${STRIP}:right`).waitFor({ timeout: 5_000 });
    check((await row(`dev:${STRIP}`).getAttribute("aria-selected")) === "true", "the strip row is selected after a click");
    await screenshotAtRest(page, join(artifacts, "device-tree-strip-open.png"));

    // One active highlight, moved with a spring from the strip's row to the Home entry; with
    // reduced motion it lands there at once.
    const highlightPath = () =>
      page.evaluate(async () => {
        const tops = [];
        const home = document.querySelector(".sidebar-home");
        home.click();
        const until = performance.now() + 600;
        while (performance.now() < until) {
          await new Promise((done) => requestAnimationFrame(done));
          const highlights = document.querySelectorAll(".sidebar-active-highlight");
          if (highlights.length !== 1) return { count: highlights.length };
          tops.push(Math.round(highlights[0].getBoundingClientRect().top - home.getBoundingClientRect().top));
        }
        return { count: 1, tops };
      });
    const moving = await highlightPath();
    check(moving.count === 1, `one highlight while it moves (${moving.count})`);
    check(moving.tops[0] > 0 && moving.tops.at(-1) === 0, `the highlight moves from the row to Home: ${moving.tops.join(" ")}`);
    check(moving.tops.some((top) => top > 0 && top < moving.tops[0]), `the highlight passes between: ${moving.tops.join(" ")}`);
    await page.emulateMedia({ reducedMotion: "reduce" });
    await row(`dev:${STRIP}`).click();
    await settled(page);
    const landing = await highlightPath();
    // (The first frame may still show where it was: the move is made in it.)
    check(landing.count === 1 && landing.tops.slice(1).every((top) => top === 0), `with reduced motion the highlight lands at once: ${landing.tops?.join(" ")}`);
    await page.emulateMedia({ reducedMotion: "no-preference" });
    await row(`dev:${STRIP}`).click();

    // Rename from the row menu: the core stores the nickname and the page redraws from its event.
    await row(`dev:${STRIP}`).click({ button: "right" });
    await page.getByRole("menuitem", { name: "Rename Device" }).click();
    const dialog = page.getByTestId("rename-dialog");
    await dialog.waitFor({ timeout: 5_000 });
    await dialog.locator('input[name="nickname"]').fill("  Shelf Glow  ");
    await dialog.getByRole("button", { name: "Save" }).click();
    await dialog.waitFor({ state: "detached", timeout: 5_000 });
    const renamed = await eventually(
      async () => (await rpc.call("get_devices")).find((device) => device.port === STRIP && device.nickname === "Shelf Glow"),
      10_000,
      "get_devices to show the nickname",
    );
    check(renamed.name === "Shelf Glow", `the core names the renamed device by its nickname (${renamed.name})`);
    await eventually(
      async () => (await row(`dev:${STRIP}`).locator(".tree-row-name").textContent()) === "Shelf Glow",
      10_000,
      "the tree to show the nickname",
    );

    // Select the lamp, then let the extension remove it: it leaves the tree and the selection
    // moves to the first device left.
    await row(`dev:${LAMP}`).click();
    await eventually(async () => (await row(`dev:${LAMP}`).getAttribute("aria-selected")) === "true", 5_000, "the lamp to be selected");
    writeFileSync(join(dataDir, "remove-lamp"), "");
    await row(`dev:${LAMP}`).waitFor({ state: "detached", timeout: 10_000 });
    await eventually(async () => (await row(`dev:${STRIP}`).getAttribute("aria-selected")) === "true", 5_000, "the selection to move to the strip");
    await eventually(async () => (await page.locator(".device-page").getAttribute("data-port")) === STRIP, 5_000, "the device page to show the strip");

    // With no devices left the home page shows its empty state.
    writeFileSync(join(dataDir, "remove-strip"), "");
    await row(`dev:${STRIP}`).waitFor({ state: "detached", timeout: 10_000 });
    await page.getByRole("button", { name: "Home" }).click();
    await page.getByTestId("home-empty").waitFor({ timeout: 5_000 });
    check((await page.locator(".home-card").count()) === 0, "no cards remain");
    await screenshotAtRest(page, join(artifacts, "home-without-devices.png"));
    console.log(`device views checked; screenshots in ${artifacts}`);
  },
);
