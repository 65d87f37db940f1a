// What the simple page's browser tests share: a loopback server of the built page, a VelkoraCore
// with a configuration folder of the test's own, an extension plugin installed into it, Chromium,
// and a WebSocket client of the test's own for asking the core.
import { createHash } from "node:crypto";
import { once } from "node:events";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { WebSocket } from "ws";

// The page server, the core under test and the browser are the full interface's end-to-end helpers.
export {
  launchBrowser as launchChromium,
  required,
  startCore,
  startPageServer,
  withDeadline,
} from "../../../shell/web/e2e/support.mjs";

/** Installs an extension plugin with this Lua script into the core's configuration folder. */
export function installExtension(configDir, id, script) {
  const folder = join(configDir, "plugins", createHash("sha256").update(id).digest("hex"));
  mkdirSync(folder, { recursive: true });
  const manifest = { id, version: "1.0.0", name: id, publisher: "Test", type: "extension", language: "lua", entry: "main.lua" };
  writeFileSync(join(folder, "manifest.json"), JSON.stringify(manifest));
  writeFileSync(join(folder, "main.lua"), script);
}

/** Sends one request over a WebSocket of the caller's own and gives the reply's result (10 s at most). */
export async function coreCall(wsUrl, origin, method, params = {}) {
  const socket = new WebSocket(wsUrl, { origin });
  const timer = setTimeout(() => socket.terminate(), 10_000);
  socket.on("close", () => socket.emit("error", new Error(`no answer to ${method} within 10 s`)));
  // Listening from the start: the core may send several messages in one write, and they are
  // all handed over at once, before an awaited `once` could be armed again.
  const reply = new Promise((resolve) => {
    socket.on("message", (data) => {
      const message = JSON.parse(String(data));
      if (message.id === 1) resolve(message.result);
    });
  });
  await once(socket, "open");
  try {
    socket.send(JSON.stringify({ jsonrpc: "2.0", method, params, id: 1 }));
    return await reply;
  } finally {
    clearTimeout(timer);
    socket.removeAllListeners("close");
    socket.close();
  }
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
