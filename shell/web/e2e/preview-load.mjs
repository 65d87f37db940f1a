// Measures the device page's live preview under load: the built page in Browser mode in Chromium
// against a real VelkoraCore with an extension that registers ten 1,000-LED devices, each running
// the test effect (fixtures/solid-effect), so that the core pushes 60 frames per second for each;
// one device page (one preview) is shown. Over ten seconds it reads the main thread's task time
// through the DevTools protocol and counts the preview's redraws (canvas clears). A measurement,
// not a test: it prints the load in per cent of one core, the redraws per second and the frame
// events per second the core pushed meanwhile.
//
// Run (from the build folder, in a network namespace of its own):
//   VELKORA_CORE_BIN=./VelkoraCore VELKORA_WEB_DIST=../../shell/dist VELKORA_CHROMIUM=/usr/bin/chromium \
//     ./private_network_exec node ../../shell/web/e2e/preview-load.mjs
// With VELKORA_NO_PREVIEW=1 the page stays on the home page (no preview), for comparison.
import { createHash } from "node:crypto";
import { cpSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { connectRpc, countFrameRate, launchBrowser, required, startCore, startPageServer, stopCore, withDeadline } from "../../../web/core/e2e/support.mjs";

const coreBin = required("VELKORA_CORE_BIN");
const dist = resolve(required("VELKORA_WEB_DIST"));
const chromiumBin = required("VELKORA_CHROMIUM");
const fixtures = join(dirname(fileURLToPath(import.meta.url)), "fixtures");

const DEVICES = 10;
const LEDS = 1000;
const SECONDS = 10;
const EXTENSION_ID = "load.preview_strips";
const EFFECT_ID = "e2e.solid";

const hashedDir = (id) => createHash("sha256").update(id).digest("hex").slice(0, 16);

const SCRIPT = `
return {
  on_start = function()
    for i = 1, ${DEVICES} do
      ext.register_device({controller_port = 'load:' .. i, model = 'Load Strip ' .. i, device_type = 'ledstrip',
                           outputs = {{id = 'strip', name = 'Strip', leds_count = ${LEDS}}}})
    end
  end,
}
`;

const root = mkdtempSync(join(tmpdir(), "velkora-preview-load-"));
const config = join(root, "config");
const extensionDir = join(config, "plugins", hashedDir(EXTENSION_ID));
mkdirSync(extensionDir, { recursive: true });
writeFileSync(
  join(extensionDir, "manifest.json"),
  JSON.stringify({ id: EXTENSION_ID, version: "1.0.0", name: "Load Strips", publisher: "Velkora Tests", type: "extension", language: "lua", entry: "main.lua" }),
);
writeFileSync(join(extensionDir, "main.lua"), SCRIPT);
mkdirSync(join(config, "data", hashedDir(EXTENSION_ID)), { recursive: true });
cpSync(join(fixtures, "solid-effect"), join(config, "plugins", hashedDir(EFFECT_ID)), { recursive: true });

const server = await startPageServer(dist);
const origin = `http://127.0.0.1:${server.address().port}`;
const core = startCore(coreBin, root, origin);
const browser = await launchBrowser(chromiumBin);
let rpc;
try {
  const port = await withDeadline(core.port, 20_000, "the core's port");
  const wsUrl = `ws://127.0.0.1:${port}`;
  rpc = await connectRpc(port);
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  // Every clear of a canvas is one redraw of the preview.
  await page.addInitScript(() => {
    const clear = CanvasRenderingContext2D.prototype.clearRect;
    window.__previewDraws = 0;
    CanvasRenderingContext2D.prototype.clearRect = function (...args) {
      window.__previewDraws += 1;
      return clear.apply(this, args);
    };
    // The page's animation-frame rate, for comparison: the preview draws on animation frames.
    window.__animationFrames = 0;
    const tick = () => {
      window.__animationFrames += 1;
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  await page.goto(`${origin}/?ws=${encodeURIComponent(wsUrl)}`);
  const row = page.locator('[role="treeitem"][data-scope-key="dev:load:1"]');
  await row.waitFor({ timeout: 30_000 });
  for (let i = 1; i <= DEVICES; i += 1) await rpc.call("set_scope_effect", { port: `load:${i}`, effectId: EFFECT_ID });
  // VELKORA_NO_PREVIEW=1 stays on the home page: the same frames with no preview shown, for comparison.
  if (!process.env.VELKORA_NO_PREVIEW) {
    await row.click();
    await page.getByTestId("led-preview").waitFor({ timeout: 10_000 });
  }
  await page.waitForTimeout(2_000);

  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable", { timeDomain: "threadTicks" });
  const read = async () => {
    const { metrics } = await cdp.send("Performance.getMetrics");
    const value = (name) => metrics.find((metric) => metric.name === name)?.value ?? 0;
    return { task: value("TaskDuration"), script: value("ScriptDuration") };
  };
  const drawsAt = () => page.evaluate(() => ({ draws: window.__previewDraws, frames: window.__animationFrames, at: performance.now() }));
  const before = await read();
  const started = process.hrtime.bigint();
  const drawsBefore = await drawsAt();
  const rate = await countFrameRate(wsUrl, SECONDS);
  const drawsAfter = await drawsAt();
  const after = await read();
  const wall = Number(process.hrtime.bigint() - started) / 1e9;
  const drawSeconds = (drawsAfter.at - drawsBefore.at) / 1000;
  console.log(`core pushed ${rate.toFixed(0)} frame events/s (${DEVICES} devices x ${LEDS} LEDs)`);
  console.log(
    `page main thread: ${(((after.task - before.task) / wall) * 100).toFixed(2)} % of one core ` +
      `(script ${(((after.script - before.script) / wall) * 100).toFixed(2)} %) over ${wall.toFixed(1)} s`,
  );
  console.log(`preview redraws: ${((drawsAfter.draws - drawsBefore.draws) / drawSeconds).toFixed(1)} per second over ${drawSeconds.toFixed(1)} s ` +
      `(the page ran ${((drawsAfter.frames - drawsBefore.frames) / drawSeconds).toFixed(1)} animation frames per second)`);
} finally {
  rpc?.close();
  await browser.close();
  server.close();
  await stopCore(core);
  rmSync(root, { recursive: true, force: true });
}
