// End-to-end test of the built simple page in Browser mode: the page from simple/dist, served by a
// loopback HTTP server that this test starts, opened in Chromium (playwright-core, the system's
// browser) with ?ws= pointing at a real VelkoraCore that this test starts too, with an extension
// plugin that registers three LED strips. It checks that the title bar shows the connected state,
// that "Turn All Off" turns every device off (as the core's get_devices tells), and that stopping
// the core shows the disconnected state without a page error. Screenshots are kept as artefacts.
//
// Environment (set by the CTest registration):
//   VELKORA_CORE_BIN       the built VelkoraCore
//   VELKORA_WEB_DIST       the built page (simple/dist)
//   VELKORA_CHROMIUM       the Chromium program
//   VELKORA_E2E_ARTIFACTS  the folder for screenshots
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { once } from "node:events";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve, sep } from "node:path";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";
import { WebSocket } from "ws";

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
}

const coreBin = required("VELKORA_CORE_BIN");
const dist = resolve(required("VELKORA_WEB_DIST"));
const chromiumBin = required("VELKORA_CHROMIUM");
const artifacts = resolve(required("VELKORA_E2E_ARTIFACTS"));

const CONTENT_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".json": "application/json",
  ".woff2": "font/woff2",
};

const DEVICE_COUNT = 3;

// Registers LED strips "e2e:1" … "e2e:N" once the extension starts.
const EXTENSION_SCRIPT = `
return {
  on_start = function()
    for i = 1, ${DEVICE_COUNT} do
      ext.register_device({controller_port = 'e2e:' .. i, model = 'Desk Strip ' .. i, device_type = 'ledstrip',
                           outputs = {{id = 'strip', leds_count = 30}}})
    end
  end,
}
`;

function installExtension(configDir) {
  const id = "e2e.strips";
  const folder = join(configDir, "plugins", createHash("sha256").update(id).digest("hex"));
  mkdirSync(folder, { recursive: true });
  const manifest = { id, version: "1.0.0", name: "Strips", publisher: "Test", type: "extension", language: "lua", entry: "main.lua" };
  writeFileSync(join(folder, "manifest.json"), JSON.stringify(manifest));
  writeFileSync(join(folder, "main.lua"), EXTENSION_SCRIPT);
}

// Serves the files under `root` only; unknown paths get index.html, as the shell serves the page.
function startPageServer(root) {
  const server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url ?? "/", "http://127.0.0.1").pathname);
    let file = normalize(join(root, path));
    if (!file.startsWith(root + sep)) file = join(root, "index.html");
    try {
      if (!statSync(file).isFile()) file = join(root, "index.html");
    } catch {
      file = join(root, "index.html");
    }
    response.writeHead(200, { "content-type": CONTENT_TYPES[extname(file)] ?? "application/octet-stream" });
    response.end(readFileSync(file));
  });
  server.listen(0, "127.0.0.1");
  return once(server, "listening").then(() => server);
}

function withDeadline(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms waiting for ${what}`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

function startCore(root, pageOrigin) {
  const env = { ...process.env, VELKORA_WS_ALLOWED_ORIGINS: pageOrigin };
  delete env.VELKORA_TELEMETRY_ENDPOINT;
  delete env.VELKORA_TELEMETRY_KEY;
  const child = spawn(coreBin, ["--config-dir", join(root, "config"), "--log-dir", join(root, "logs")], {
    cwd: root,
    env,
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (text) => {
    stderr += text;
  });
  const exited = once(child, "exit").then(([code, signal]) => ({ code, signal }));
  const port = new Promise((resolvePort, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.on("line", (line) => {
      const match = /^CORE_PORT=([1-9][0-9]*)$/.exec(line);
      if (match) resolvePort(Number(match[1]));
    });
    exited.then(({ code, signal }) => reject(new Error(`VelkoraCore ended (${code ?? signal}) before its port:\n${stderr}`)));
  });
  return { child, port, exited, stderr: () => stderr };
}

/** The core's device list, asked over a WebSocket of this test's own. */
async function getDevices(wsUrl, origin) {
  const socket = new WebSocket(wsUrl, { origin });
  await once(socket, "open");
  try {
    socket.send(JSON.stringify({ jsonrpc: "2.0", method: "get_devices", params: {}, id: 1 }));
    for (;;) {
      const [data] = await once(socket, "message");
      const message = JSON.parse(String(data));
      if (message.id === 1) return message.result;
    }
  } finally {
    socket.close();
  }
}

async function poll(check, ms, what) {
  const deadline = Date.now() + ms;
  let last;
  while (Date.now() < deadline) {
    last = await check();
    if (last.done) return last;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out after ${ms} ms waiting for ${what}: ${JSON.stringify(last?.detail)}`);
}

async function main() {
  mkdirSync(artifacts, { recursive: true });
  const root = mkdtempSync(join(tmpdir(), "velkora-simple-e2e-"));
  installExtension(join(root, "config"));
  const server = await startPageServer(dist);
  const pageOrigin = `http://127.0.0.1:${server.address().port}`;
  const core = startCore(root, pageOrigin);
  let browser;
  let failed = false;
  let page;
  try {
    const corePort = await withDeadline(core.port, 20_000, "the core's port");
    browser = await chromium.launch({
      executablePath: chromiumBin,
      args: [
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
      ],
    });
    page = await browser.newPage({ viewport: { width: 1200, height: 760 }, locale: "en-US" });
    const consoleLines = [];
    const pageErrors = [];
    page.on("console", (message) => consoleLines.push(`${message.type()}: ${message.text()}`));
    page.on("pageerror", (error) => pageErrors.push(String(error?.stack ?? error)));
    const wsUrl = `ws://127.0.0.1:${corePort}`;
    await page.goto(`${pageOrigin}/?ws=${encodeURIComponent(wsUrl)}`);
    const bar = page.locator(".titlebar > .titlebar-items:not(.titlebar-measure)");
    try {
      await bar.locator('.connection-dot[data-connection-state="connected"]').waitFor({ timeout: 20_000 });
    } catch (error) {
      await page.screenshot({ path: join(artifacts, "simple-failed.png") });
      throw new Error(`the page did not connect: ${error.message}\npage console:\n${consoleLines.join("\n")}`);
    }
    // A core that finds another one answering on the control port hands over that core's port
    // and ends: the page must have reached the core this test started.
    if (core.child.exitCode !== null) throw new Error("the page reached another core, not the one this test started");

    // The devices of the extension appear, and with them the power buttons.
    await page.locator("[data-device-port]").nth(DEVICE_COUNT - 1).waitFor({ timeout: 20_000 });
    const allOff = bar.locator('[data-titlebar="all-off"]');
    await allOff.waitFor({ timeout: 5_000 });
    await page.screenshot({ path: join(artifacts, "simple-connected.png") });

    await allOff.click();
    await poll(
      async () => {
        const devices = await getDevices(wsUrl, pageOrigin);
        const off = devices.filter((device) => device.power?.effective_is_off === true).length;
        return { done: devices.length === DEVICE_COUNT && off === DEVICE_COUNT, detail: devices.map((d) => [d.port, d.power]) };
      },
      10_000,
      "every device to be off",
    );
    console.log(`Turn All Off: ${DEVICE_COUNT} devices off`);

    // The core stops: the dot turns red, the scan button is disabled, and the page raises no error.
    core.child.kill("SIGTERM");
    await withDeadline(core.exited, 15_000, "the core to end");
    await bar.locator('.connection-dot[data-connection-state="disconnected"]').waitFor({ timeout: 10_000 });
    if (!(await bar.locator('[data-titlebar="scan"]').isDisabled())) throw new Error("the scan button is enabled while disconnected");
    // Two retries later the page is still disconnected and still without error.
    await page.waitForTimeout(4_500);
    await page.screenshot({ path: join(artifacts, "simple-disconnected.png") });
    if (pageErrors.length > 0) throw new Error(`page errors:\n${pageErrors.join("\n")}`);
    console.log(`connected to ${wsUrl}, then disconnected without page error; screenshots in ${artifacts}`);
  } catch (error) {
    failed = true;
    console.error(error);
    if (page) await page.screenshot({ path: join(artifacts, "simple-failed.png") }).catch(() => undefined);
    console.error(`core standard error:\n${core.stderr()}`);
  } finally {
    await browser?.close().catch(() => undefined);
    server.close();
    if (core.child.exitCode === null && core.child.signalCode === null) core.child.kill("SIGTERM");
    const ended = await withDeadline(core.exited, 15_000, "the core to end").catch(() => {
      core.child.kill("SIGKILL");
      return { code: null, signal: "SIGKILL" };
    });
    if (ended.code !== 0) {
      failed = true;
      console.error(`VelkoraCore ended with ${ended.code ?? ended.signal}:\n${core.stderr()}`);
    }
    rmSync(root, { recursive: true, force: true });
  }
  process.exit(failed ? 1 : 0);
}

await main();
