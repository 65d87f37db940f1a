// End-to-end test of the built page in Browser mode: the page from shell/dist, served by a
// loopback HTTP server that this test starts, opened in Chromium (playwright-core, the system's
// browser) with ?ws= pointing at a real VelkoraCore that this test starts too. It passes when the
// page shows the connected state; a screenshot of the page is kept as a test artefact.
//
// Environment (set by the CTest registration):
//   VELKORA_CORE_BIN       the built VelkoraCore
//   VELKORA_WEB_DIST       the built page (shell/dist)
//   VELKORA_CHROMIUM       the Chromium program
//   VELKORA_E2E_ARTIFACTS  the folder for screenshots
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { launchBrowser, required, startCore, startPageServer, stopCore, withDeadline } from "./support.mjs";

const coreBin = required("VELKORA_CORE_BIN");
const dist = resolve(required("VELKORA_WEB_DIST"));
const chromiumBin = required("VELKORA_CHROMIUM");
const artifacts = resolve(required("VELKORA_E2E_ARTIFACTS"));

async function main() {
  mkdirSync(artifacts, { recursive: true });
  const root = mkdtempSync(join(tmpdir(), "velkora-e2e-"));
  const server = await startPageServer(dist);
  const pageOrigin = `http://127.0.0.1:${server.address().port}`;
  const core = startCore(coreBin, root, pageOrigin);
  let browser;
  let failed = false;
  try {
    const corePort = await withDeadline(core.port, 20_000, "the core's port");
    browser = await launchBrowser(chromiumBin);
    const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
    const consoleLines = [];
    page.on("console", (message) => consoleLines.push(`${message.type()}: ${message.text()}`));
    const wsUrl = `ws://127.0.0.1:${corePort}`;
    await page.goto(`${pageOrigin}/?ws=${encodeURIComponent(wsUrl)}`);
    try {
      await page.locator('[data-connection-state="connected"]').waitFor({ timeout: 20_000 });
    } catch (error) {
      await page.screenshot({ path: join(artifacts, "browser-mode-failed.png") });
      throw new Error(`the page did not connect: ${error.message}\npage console:\n${consoleLines.join("\n")}`);
    }
    // A core that finds another one answering on the control port hands over that core's port
    // and ends: the page must have reached the core this test started.
    if (core.child.exitCode !== null) throw new Error("the page reached another core, not the one this test started");
    await page.screenshot({ path: join(artifacts, "browser-mode-connected.png") });
    console.log(`connected to ${wsUrl}; screenshot in ${artifacts}`);
  } catch (error) {
    failed = true;
    console.error(error);
    console.error(`core standard error:\n${core.stderr()}`);
  } finally {
    await browser?.close().catch(() => undefined);
    server.close();
    const ended = await stopCore(core);
    if (ended.code !== 0) {
      failed = true;
      console.error(`VelkoraCore ended with ${ended.code ?? ended.signal}:\n${core.stderr()}`);
    }
    rmSync(root, { recursive: true, force: true });
  }
  process.exit(failed ? 1 : 0);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
