// Measures how busy the simple page's main thread is while the core pushes the frames of ten
// 1,000-LED devices at 60 frames per second: the page in Browser mode in Chromium against a real
// VelkoraCore with an extension that registers the devices (switched off, so that each has a
// runner), the main thread's task time read
// through the DevTools protocol over ten seconds. A measurement, not a test: it prints the load
// in per cent of one core and the frame rate the core pushed meanwhile.
//
// Run (from the build folder, in a network namespace of its own):
//   VELKORA_CORE_BIN=./VelkoraCore VELKORA_WEB_DIST=../../simple/dist VELKORA_CHROMIUM=/usr/bin/chromium \
//     ./private_network_exec node ../../simple/web/e2e/main-thread-load.mjs
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { countFrameRate, stopCore } from "../../../web/core/e2e/support.mjs";
import { coreCall, installExtension, launchChromium, required, startCore, startPageServer, withDeadline } from "./harness.mjs";

const coreBin = required("VELKORA_CORE_BIN");
const dist = resolve(required("VELKORA_WEB_DIST"));
const chromiumBin = required("VELKORA_CHROMIUM");

const DEVICES = 10;
const LEDS = 1000;
const SECONDS = 10;

const SCRIPT = `
return {
  on_start = function()
    for i = 1, ${DEVICES} do
      ext.register_device({controller_port = 'load:' .. i, model = 'Load Strip ' .. i, device_type = 'ledstrip',
                           outputs = {{id = 'strip', leds_count = ${LEDS}}}})
    end
  end,
}
`;

const root = mkdtempSync(join(tmpdir(), "velkora-simple-load-"));
installExtension(join(root, "config"), "load.strips", SCRIPT);
const server = await startPageServer(dist);
const origin = `http://127.0.0.1:${server.address().port}`;
const core = startCore(coreBin, root, origin);
const browser = await launchChromium(chromiumBin);
try {
  const port = await withDeadline(core.port, 20_000, "the core's port");
  const wsUrl = `ws://127.0.0.1:${port}`;
  const page = await browser.newPage({ viewport: { width: 1200, height: 760 } });
  await page.goto(`${origin}/?ws=${encodeURIComponent(wsUrl)}`);
  await page.locator("[data-device-port]").nth(DEVICES - 1).waitFor({ timeout: 20_000 });
  // A device that is switched off has a runner of its own that pushes its (black) frames.
  await coreCall(wsUrl, origin, "set_all_devices_power", { off: true });
  await page.waitForTimeout(2_000);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable", { timeDomain: "threadTicks" });
  const read = async () => {
    const { metrics } = await cdp.send("Performance.getMetrics");
    const value = (name) => metrics.find((metric) => metric.name === name)?.value ?? 0;
    return {
      task: value("TaskDuration"),
      script: value("ScriptDuration"),
      all: Object.fromEntries(metrics.filter((m) => m.name.endsWith("Duration")).map((m) => [m.name, m.value])),
    };
  };
  // The renderer processes' CPU time, all threads (the socket's worker included).
  const browserCdp = await browser.newBrowserCDPSession();
  const rendererCpu = async () => {
    const { processInfo } = await browserCdp.send("SystemInfo.getProcessInfo");
    return processInfo.filter((info) => info.type === "renderer").reduce((sum, info) => sum + info.cpuTime, 0);
  };
  const rendererBefore = await rendererCpu();
  const before = await read();
  const started = process.hrtime.bigint();
  const rate = await countFrameRate(wsUrl, SECONDS, origin);
  const after = await read();
  const rendererAfter = await rendererCpu();
  const wall = Number(process.hrtime.bigint() - started) / 1e9;
  const load = ((after.task - before.task) / wall) * 100;
  const scriptLoad = ((after.script - before.script) / wall) * 100;
  if (process.env.VELKORA_LOAD_DETAIL) {
    for (const [name, value] of Object.entries(after.all)) console.log(`  ${name}: ${(((value - (before.all[name] ?? 0)) / wall) * 100).toFixed(2)} %`);
  }
  console.log(`core pushed ${rate.toFixed(0)} frame events/s (${DEVICES} devices x ${LEDS} LEDs)`);
  console.log(`renderer process, all threads: ${(((rendererAfter - rendererBefore) / wall) * 100).toFixed(2)} % of one core`);
  console.log(`page main thread: ${load.toFixed(2)} % of one core (script ${scriptLoad.toFixed(2)} %) over ${wall.toFixed(1)} s`);
} finally {
  await browser.close();
  server.close();
  await stopCore(core);
  rmSync(root, { recursive: true, force: true });
}
