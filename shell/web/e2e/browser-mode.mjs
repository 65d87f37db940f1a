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
import { spawn } from "node:child_process";
import { once } from "node:events";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve, sep } from "node:path";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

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

async function main() {
  mkdirSync(artifacts, { recursive: true });
  const root = mkdtempSync(join(tmpdir(), "velkora-e2e-"));
  const server = await startPageServer(dist);
  const pagePort = server.address().port;
  const pageOrigin = `http://127.0.0.1:${pagePort}`;
  const core = startCore(root, pageOrigin);
  let browser;
  let failed = false;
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
    if (core.child.exitCode === null) core.child.kill("SIGTERM");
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

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
