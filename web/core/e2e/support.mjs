// What the end-to-end tests share: the loopback page server, the core under test, the browser
// and a small JSON-RPC client of the core's WebSocket.
import { spawn } from "node:child_process";
import { once } from "node:events";
import { createHash } from "node:crypto";
import { cpSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve, sep } from "node:path";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";
import { WebSocket } from "ws";

export function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
}

const CONTENT_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".json": "application/json",
  ".woff2": "font/woff2",
};

/** Serves the files under `root` only; unknown paths get index.html, as the shell serves the page. */
export function startPageServer(root) {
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

export function withDeadline(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms waiting for ${what}`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

/**
 * Starts VelkoraCore with its configuration under `root`, allowing the page's origin. Its home and
 * folders are under `root` too, and so are those of what it starts (at its end, the interface
 * beside it, told to close).
 */
export function startCore(coreBin, root, pageOrigin, extraArgs = []) {
  const home = join(root, "home");
  mkdirSync(home, { recursive: true });
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: join(home, ".config"),
    XDG_DATA_HOME: join(home, ".local", "share"),
    XDG_CACHE_HOME: join(home, ".cache"),
    VELKORA_WS_ALLOWED_ORIGINS: pageOrigin,
  };
  delete env.VELKORA_TELEMETRY_ENDPOINT;
  delete env.VELKORA_TELEMETRY_KEY;
  const child = spawn(coreBin, ["--config-dir", join(root, "config"), "--log-dir", join(root, "logs"), ...extraArgs], {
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
  return { child, port, exited, logDir: join(root, "logs"), stderr: () => stderr };
}

// The interfaces that a core started (at its end it starts the one beside it, told to close),
// from its log records.
function launchedInterfaces(logDir) {
  let text;
  try {
    text = readFileSync(join(logDir, "all.log"), "utf8");
  } catch {
    return [];
  }
  const pids = [];
  for (const chunk of text.split(",")) {
    try {
      const record = JSON.parse(Buffer.from(chunk, "base64").toString("utf8"));
      if (record.message === "ui process launched" && Number.isInteger(record.ui_pid)) pids.push(record.ui_pid);
    } catch {
      // A record still being written, or none.
    }
  }
  return pids;
}

function isRunning(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2, stat.lastIndexOf(")") + 3) !== "Z";
  } catch {
    return false;
  }
}

// Waits (15 s at most) until the interfaces the core started have ended: they write their logs
// into the home under the test's folder.
async function interfacesEnded(core) {
  const deadline = Date.now() + 15_000;
  for (const pid of launchedInterfaces(core.logDir)) {
    while (isRunning(pid) && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

/**
 * Ends the core (SIGTERM, then SIGKILL after 15 s) and gives how it ended, once the interface it
 * started at its end has ended too.
 */
export async function stopCore(core) {
  if (core.child.exitCode === null) core.child.kill("SIGTERM");
  const ended = await withDeadline(core.exited, 15_000, "the core to end").catch(() => {
    core.child.kill("SIGKILL");
    return { code: null, signal: "SIGKILL" };
  });
  await interfacesEnded(core);
  return ended;
}

/** Stops the core; false (with its exit and error output logged) unless it ended cleanly. */
export async function stopCoreCleanly(core) {
  const ended = await stopCore(core);
  if (ended.code === 0) return true;
  console.error(`VelkoraCore ended with ${ended.code ?? ended.signal}:\n${core.stderr()}`);
  return false;
}


/** An Xvfb server (640 x 480) on a display number it picks itself (reported on descriptor 3). */
export async function startDisplay() {
  const child = spawn("Xvfb", ["-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "640x480x24"], {
    stdio: ["ignore", "ignore", "pipe", "pipe"],
  });
  let reported = "";
  const number = new Promise((resolveNumber, reject) => {
    child.stdio[3].setEncoding("utf8");
    child.stdio[3].on("data", (text) => {
      reported += text;
      const match = /^(\d+)\n/.exec(reported);
      if (match) resolveNumber(match[1]);
    });
    child.once("exit", (code) => reject(new Error(`Xvfb ended (${code}) before it named its display`)));
  });
  const display = `:${await withDeadline(number, 20_000, "Xvfb's display number")}`;
  return { child, display };
}

export async function stopDisplay(x) {
  await stopHelper(x?.child, "Xvfb");
}

/** Ends a helper process the test started (SIGTERM, then SIGKILL after 10 s). */
export async function stopHelper(child, what) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  child.kill("SIGTERM");
  await withDeadline(once(child, "exit"), 10_000, `${what} to end`).catch(() => child.kill("SIGKILL"));
}


/** Starts Debian's Chromium, headless, that resolves no name but 127.0.0.1 (60 s to start at most). */
export function launchBrowser(executablePath) {
  return chromium.launch({
    executablePath,
    timeout: 60_000,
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
}

/** A JSON-RPC client of the core, as a native client connects (no Origin). */
export async function connectRpc(port) {
  const socket = new WebSocket(`ws://127.0.0.1:${port}`);
  await withDeadline(once(socket, "open"), 10_000, "the core's WebSocket");
  let nextId = 1;
  const pending = new Map();
  socket.on("message", (data) => {
    const message = JSON.parse(String(data));
    const waiter = message.id === undefined ? undefined : pending.get(message.id);
    if (!waiter) return;
    pending.delete(message.id);
    if (message.error) waiter.reject(new Error(message.error.message));
    else waiter.resolve(message.result);
  });
  return {
    call(method, params = {}) {
      const id = nextId++;
      socket.send(JSON.stringify({ jsonrpc: "2.0", id, method, params }));
      return withDeadline(new Promise((resolve, reject) => pending.set(id, { resolve, reject })), 10_000, method);
    },
    close() {
      socket.close();
    },
  };
}

/** Polls `check` (an async function giving a truthy value when done) for up to `ms`. */
export async function eventually(check, ms, what) {
  const until = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > until) throw new Error(`timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

/**
 * Waits until the page runs no finite animation or transition any more (a spinner's endless turn
 * does not count), polled for up to `ms`: a screenshot then shows the page at rest.
 */
export async function settled(page, ms = 10_000) {
  // Two frames first, so that a change just made has started its transitions.
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  await eventually(
    () =>
      page.evaluate(() =>
        document.getAnimations().every((animation) => {
          if (animation.playState !== "running") return true;
          return animation.effect?.getComputedTiming().iterations === Infinity;
        }),
      ),
    ms,
    "the page's animations to end",
  );
}

/** A screenshot of the page at rest (see `settled`). */
export async function screenshotAtRest(page, path) {
  await settled(page);
  await page.screenshot({ path });
}

/**
 * The frame-colour events per second that a client of the core (with `origin`, when given)
 * receives over `seconds`: for the load measurements, which count over a span of time.
 */
export async function countFrameRate(wsUrl, seconds, origin) {
  const socket = new WebSocket(wsUrl, origin === undefined ? {} : { origin });
  await once(socket, "open");
  let frames = 0;
  socket.on("message", (data) => {
    if (String(data).endsWith('"event":"device-led-update"}}')) frames += 1;
  });
  await new Promise((done) => setTimeout(done, seconds * 1000));
  socket.close();
  return frames / seconds;
}

/** What the CTest registration hands every end-to-end script. */
export function e2eEnvironment() {
  return {
    coreBin: required("VELKORA_CORE_BIN"),
    dist: resolve(required("VELKORA_WEB_DIST")),
    chromiumBin: required("VELKORA_CHROMIUM"),
    artifacts: resolve(required("VELKORA_E2E_ARTIFACTS")),
  };
}

// The core names plugin and data folders by the first 16 hex digits of the id's SHA-256.
export const hashedDir = (id) => createHash("sha256").update(id).digest("hex").slice(0, 16);

export function check(condition, message) {
  if (!condition) throw new Error(message);
}

/**
 * Copies the plugin folder `dir` into the configuration's plugins folder and gives its data folder,
 * made here unless `withData` is false.
 */
export function installFixturePlugin(config, dir, id, { withData = true } = {}) {
  cpSync(dir, join(config, "plugins", hashedDir(id)), { recursive: true });
  const dataDir = join(config, "data", hashedDir(id));
  if (withData) mkdirSync(dataDir, { recursive: true });
  return dataDir;
}

/**
 * Runs one end-to-end script: a temporary root with its config folder, the page server, the core,
 * a JSON-RPC client, the browser and a page (its console kept) connected to the core; then `body`.
 * On failure it keeps `<name>-failed.png`, prints the page console and the core's standard error;
 * it always closes everything, fails when the core did not end cleanly, and ends the process.
 * Options:
 * - prepare(ctx): before the page server and the core start (ctx has env, root, config);
 * - coreArgs: extra arguments of the core;
 * - moreOrigins(ctx): after `prepare`, further page origins the core lets in (pages of other servers);
 * - page: options of the browser context (viewport, colorScheme ...);
 * - beforeOpen(ctx): after the page is made, before it loads (e.g. to watch its WebSocket);
 * - connected: the selector that shows the page connected, when the page has more than one;
 * - afterCore(ctx): in the teardown, after the core has ended.
 * `ctx.defer(fn)` registers a closer run before the core is stopped.
 */
export async function runEndToEnd(name, options, body) {
  const env = e2eEnvironment();
  mkdirSync(env.artifacts, { recursive: true });
  const root = mkdtempSync(join(tmpdir(), `velkora-e2e-${name}-`));
  const closers = [];
  const ctx = { env, root, config: join(root, "config"), consoleLines: [], defer: (fn) => closers.push(fn) };
  let failed = false;
  try {
    await options.prepare?.(ctx);
    ctx.server = await startPageServer(env.dist);
    ctx.pageOrigin = `http://127.0.0.1:${ctx.server.address().port}`;
    const origins = [ctx.pageOrigin, ...(options.moreOrigins?.(ctx) ?? [])].join(",");
    ctx.core = startCore(env.coreBin, root, origins, options.coreArgs ?? []);
    try {
      ctx.corePort = await withDeadline(ctx.core.port, 20_000, "the core's port");
      ctx.wsUrl = `ws://127.0.0.1:${ctx.corePort}`;
      ctx.rpc = await connectRpc(ctx.corePort);
      ctx.browser = await launchBrowser(env.chromiumBin);
      const context = await ctx.browser.newContext(options.page ?? { viewport: { width: 1200, height: 800 }, colorScheme: "light" });
      ctx.page = await context.newPage();
      ctx.page.on("console", (message) => ctx.consoleLines.push(`${message.type()}: ${message.text()}`));
      await options.beforeOpen?.(ctx);
      await ctx.page.goto(`${ctx.pageOrigin}/?ws=${encodeURIComponent(ctx.wsUrl)}`);
      await ctx.page.locator(options.connected ?? '[data-connection-state="connected"]').waitFor({ timeout: 20_000 });
      check(ctx.core.child.exitCode === null, "the page reached another core, not the one this test started");
      await body(ctx);
    } catch (error) {
      failed = true;
      console.error(error);
      await ctx.page?.screenshot({ path: join(env.artifacts, `${name}-failed.png`) }).catch(() => undefined);
      console.error(`page console:\n${ctx.consoleLines.join("\n")}`);
      console.error(`core standard error:\n${ctx.core.stderr()}`);
    } finally {
      for (const close of closers.reverse()) await Promise.resolve().then(close).catch(() => undefined);
      ctx.rpc?.close();
      if (ctx.browser) {
        await withDeadline(ctx.browser.close().catch(() => undefined), 20_000, "the browser to close").catch((error) => {
          failed = true;
          console.error(error);
        });
      }
      ctx.server.close();
      if (!(await stopCoreCleanly(ctx.core))) failed = true;
    }
  } catch (error) {
    failed = true;
    console.error(error);
  } finally {
    if (ctx.server?.listening) ctx.server.close();
    await Promise.resolve().then(() => options.afterCore?.(ctx)).catch((error) => console.error(error));
    rmSync(root, { recursive: true, force: true });
  }
  process.exit(failed ? 1 : 0);
}
