// End-to-end test of the built page in Browser mode: the page from shell/dist, served by a
// loopback HTTP server that this test starts, opened in Chromium (playwright-core, the system's
// browser) with ?ws= pointing at a real VelkoraCore that this test starts too. It passes when the
// page shows the connected state with its title bar as it should be; a screenshot of the page is
// kept as a test artefact. The same page then runs as the Linux shell shows it, with a stand-in of
// the shell's page interface (platform "linux", the core's address from the shell, its commands
// recorded): the title bar offers the switch to the simple interface, which asks the shell once.
//
// Environment (set by the CTest registration):
//   VELKORA_CORE_BIN       the built VelkoraCore
//   VELKORA_WEB_DIST       the built page (shell/dist)
//   VELKORA_CHROMIUM       the Chromium program
//   VELKORA_E2E_ARTIFACTS  the folder for screenshots
import { join } from "node:path";
import { check, eventually, runEndToEnd, screenshotAtRest } from "../../../web/core/e2e/support.mjs";

/** The shell's page interface on Linux, as far as the page's start and title bar use it. */
function linuxShell({ wsUrl }) {
  const calls = [];
  let config = { windowCloseBehavior: "ask", launchOnStartup: false, unpinnedExtensionPageIds: [], localePreference: "", favoriteEffectIds: [] };
  const answers = {
    get_core_ws_connection: () => ({ wsUrl }),
    get_app_config: () => config,
    set_app_config: (args) => (config = args.config),
    get_frontend_launch_options: () => ({ showWatermark: false }),
    "app.version": () => "3.0.1",
    "app.framework_version": () => "2.44.0",
    // The shell ends once it has switched: its answer never comes.
    switch_to_simple_ui: () => new Promise(() => undefined),
  };
  window.__VELKORA__ = {
    os: { platform: "linux", family: "unix", type: "linux", arch: "x86_64", eol: "\n", exe_extension: "" },
    invoke: async (command, args = {}) => {
      calls.push(command);
      const answer = answers[command];
      return answer ? answer(args) : null;
    },
    listen: async () => async () => undefined,
  };
  window.__shellCalls = calls;
}

// runEndToEnd fails when the page does not connect, or connects to another core than this test's
// (a core that finds another one answering on the control port hands over its port and ends).
await runEndToEnd("browser-mode", { page: { viewport: { width: 1200, height: 800 } } }, async ({ env: { artifacts }, browser, page, pageOrigin, wsUrl }) => {
  await screenshotAtRest(page, join(artifacts, "browser-mode-connected.png"));
  // In Browser mode there is no shell to switch: no switch button.
  check((await page.locator(".title-switch").count()) === 0, "no switch button in Browser mode");
  // The brand is faded once, to 85 %.
  const brandOpacity = await page.locator(".title-logo-text img").evaluate((image) => {
    let opacity = 1;
    for (let node = image; node; node = node.parentElement) opacity *= Number(getComputedStyle(node).opacity);
    return opacity;
  });
  check(Math.abs(brandOpacity - 0.85) < 1e-6, `the brand is drawn at 85 % (${brandOpacity})`);

  const shell = await (await browser.newContext({ viewport: { width: 1200, height: 800 }, colorScheme: "light" })).newPage();
  await shell.addInitScript(linuxShell, { wsUrl });
  await shell.goto(`${pageOrigin}/`);
  await shell.locator('[data-connection-state="connected"]').waitFor({ timeout: 20_000 });
  const button = shell.getByRole("button", { name: "Switch to Simple UI" });
  await button.waitFor({ timeout: 5_000 });
  await screenshotAtRest(shell, join(artifacts, "browser-mode-linux-shell.png"));
  await button.click();
  await eventually(async () => (await button.evaluate((node) => getComputedStyle(node).opacity)) === "0.6", 5_000, "the switch under way");
  await button.click();
  const calls = await shell.evaluate(() => window.__shellCalls);
  check(calls.filter((command) => command === "switch_to_simple_ui").length === 1, `the shell is asked once: ${JSON.stringify(calls)}`);
  console.log(`connected to ${wsUrl}; screenshots in ${artifacts}`);
});
