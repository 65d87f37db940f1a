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
import { join } from "node:path";
import { runEndToEnd, screenshotAtRest } from "../../../web/core/e2e/support.mjs";

// runEndToEnd fails when the page does not connect, or connects to another core than this test's
// (a core that finds another one answering on the control port hands over its port and ends).
await runEndToEnd("browser-mode", { page: { viewport: { width: 1200, height: 800 } } }, async ({ env: { artifacts }, page, wsUrl }) => {
  await screenshotAtRest(page, join(artifacts, "browser-mode-connected.png"));
  console.log(`connected to ${wsUrl}; screenshot in ${artifacts}`);
});
