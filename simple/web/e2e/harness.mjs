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
} from "../../../web/core/e2e/support.mjs";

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
  // One listener for the whole call: the core's frame events arrive in bursts, and a reply that
  // came in the same turn as one of them would be missed between two `once` calls.
  const answer = new Promise((resolve, reject) => {
    socket.on("message", (data) => {
      const message = JSON.parse(String(data));
      if (message.id === 1) resolve(message.result);
    });
    socket.on("close", () => reject(new Error(`no answer to ${method} within 10 s`)));
  });
  answer.catch(() => undefined);
  await once(socket, "open");
  try {
    socket.send(JSON.stringify({ jsonrpc: "2.0", method, params, id: 1 }));
    return await answer;
  } finally {
    clearTimeout(timer);
    socket.removeAllListeners("close");
    socket.removeAllListeners("message");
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
