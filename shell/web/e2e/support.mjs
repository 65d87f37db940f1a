// What the end-to-end tests share: the loopback page server, the core under test, the browser
// and a small JSON-RPC client of the core's WebSocket.
import { spawn } from "node:child_process";
import { once } from "node:events";
import { readFileSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { extname, join, normalize, sep } from "node:path";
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

/** Starts VelkoraCore with its configuration under `root`, allowing the page's origin. */
export function startCore(coreBin, root, pageOrigin, extraArgs = []) {
  const env = { ...process.env, VELKORA_WS_ALLOWED_ORIGINS: pageOrigin };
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
  return { child, port, exited, stderr: () => stderr };
}

/** Ends the core (SIGTERM, then SIGKILL after 15 s) and gives how it ended. */
export async function stopCore(core) {
  if (core.child.exitCode === null) core.child.kill("SIGTERM");
  return withDeadline(core.exited, 15_000, "the core to end").catch(() => {
    core.child.kill("SIGKILL");
    return { code: null, signal: "SIGKILL" };
  });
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
