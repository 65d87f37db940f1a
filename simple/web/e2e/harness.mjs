// What the simple page's browser tests share: a loopback server of the built page, a VelkoraCore
// with a configuration folder of the test's own, an extension plugin installed into it, Chromium,
// and a WebSocket client of the test's own for asking the core.
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { once } from "node:events";
import { mkdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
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

/** Installs an extension plugin with this Lua script into the core's configuration folder. */
export function installExtension(configDir, id, script) {
  const folder = join(configDir, "plugins", createHash("sha256").update(id).digest("hex"));
  mkdirSync(folder, { recursive: true });
  const manifest = { id, version: "1.0.0", name: id, publisher: "Test", type: "extension", language: "lua", entry: "main.lua" };
  writeFileSync(join(folder, "manifest.json"), JSON.stringify(manifest));
  writeFileSync(join(folder, "main.lua"), script);
}

/** Starts Debian's Chromium, headless, that resolves no name but 127.0.0.1. */
export function launchChromium(executablePath) {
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

/** Sends one request over a WebSocket of the caller's own and gives the reply's result (10 s at most). */
export async function coreCall(wsUrl, origin, method, params = {}) {
  const socket = new WebSocket(wsUrl, { origin });
  const timer = setTimeout(() => socket.terminate(), 10_000);
  socket.on("close", () => socket.emit("error", new Error(`no answer to ${method} within 10 s`)));
  await once(socket, "open");
  try {
    socket.send(JSON.stringify({ jsonrpc: "2.0", method, params, id: 1 }));
    for (;;) {
      const [data] = await once(socket, "message");
      const message = JSON.parse(String(data));
      if (message.id === 1) return message.result;
    }
  } finally {
    clearTimeout(timer);
    socket.removeAllListeners("close");
    socket.close();
  }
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

// Serves the files under `root` only; unknown paths get index.html, as the shell serves the page.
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

export function startCore(coreBin, root, pageOrigin) {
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

/** Waits until `check` gives {done: true}, asking every 100 ms. */
export async function poll(check, ms, what) {
  const deadline = Date.now() + ms;
  let last;
  while (Date.now() < deadline) {
    last = await check();
    if (last.done) return last;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out after ${ms} ms waiting for ${what}: ${JSON.stringify(last?.detail)}`);
}
