// The marketplace client against a registry of the test's own on the loopback (a Node HTTP server
// with CORS headers) and a stand-in core over a real WebSocket: list requests, downloads with
// their names and digests, and installs that take only the entry's own plugin.
import { createHash } from "node:crypto";
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, beforeEach, describe, expect, test, vi } from "vitest";
import { WebSocket } from "ws";
import { api, getCoreRpcClient, setMarketplaceSettings, type MarketplaceEntry } from "../../api";
import {
  CHECKSUM_MISMATCH,
  DOWNLOAD_NOT_HTTPS,
  MARKETPLACE_NOT_HTTPS,
  contentDispositionFileName,
  safePackageFileName,
} from "../../api/marketplace";
import { FakeCore, until } from "@velkora/web-core/test/fakeCore";
import { installEntry, NO_PLUGINS_IN_PACKAGE } from "./useMarketplace";

type Route = (request: IncomingMessage, response: ServerResponse) => void;

let core: FakeCore;
let registry: Server;
let base: string;
let routes: Map<string, Route>;
const seen: string[] = [];
let restore: () => void;

const PACKAGE = Buffer.from("PK\u0003\u0004 a package of the test");
const PACKAGE_SHA = createHash("sha256").update(PACKAGE).digest("hex");

beforeAll(async () => {
  core = await FakeCore.start();
  vi.stubGlobal("WebSocket", WebSocket);
  vi.stubGlobal("location", { search: `?ws=${core.url}` });
  registry = createServer((request, response) => {
    seen.push(request.url ?? "");
    response.setHeader("Access-Control-Allow-Origin", "*");
    response.setHeader("Access-Control-Expose-Headers", "Content-Disposition, X-Checksum-Sha256");
    const path = new URL(request.url ?? "/", "http://x").pathname;
    const route = routes.get(path);
    if (!route) {
      response.writeHead(404, { "Content-Type": "application/json" }).end(JSON.stringify({ error: { message: "no such path" } }));
      return;
    }
    route(request, response);
  });
  await new Promise<void>((resolve) => registry.listen(0, "127.0.0.1", resolve));
  base = `http://127.0.0.1:${(registry.address() as AddressInfo).port}/api/v1`;
  restore = setMarketplaceSettings({ baseUrl: base, allowLoopbackHttp: true });
});

afterAll(async () => {
  restore();
  vi.unstubAllGlobals();
  await new Promise<void>((resolve) => registry.close(() => resolve()));
  await core.stop();
});

beforeEach(() => {
  routes = new Map();
  seen.length = 0;
});

const json = (body: unknown, status = 200): Route => (_request, response) => {
  response.writeHead(status, { "Content-Type": "application/json" }).end(JSON.stringify(body));
};

const servePackage = (headers: Record<string, string> = {}): Route => (_request, response) => {
  response.writeHead(200, { "Content-Type": "application/octet-stream", ...headers }).end(PACKAGE);
};

describe("registry requests", () => {
  test("the latest and search lists send their query in order and leave empty values out", async () => {
    routes.set("/api/v1/plugins/latest", json({ items: [{ id: "a" }] }));
    routes.set("/api/v1/plugins/search", json({ items: [] }));
    await expect(api.getMarketplaceLatest({ limit: 10, locale: "en-US" })).resolves.toEqual({ items: [{ id: "a" }] });
    await api.searchMarketplacePlugins({ q: "rain bow", page: 0, limit: 20, locale: "de", type: "" });
    expect(seen).toEqual(["/api/v1/plugins/latest?limit=10&locale=en-US", "/api/v1/plugins/search?q=rain+bow&page=0&limit=20&locale=de"]);
  });

  test.each([
    [json({ error: { message: "Rate limited" } }, 429), "Rate limited"],
    [json({ error: { message: "" } }, 500), "Marketplace request failed: 500"],
    [(_q: IncomingMessage, r: ServerResponse) => void r.writeHead(503).end("down"), "Marketplace request failed: 503"],
  ])("an error status gives the body's message or the status (%#)", async (route, text) => {
    routes.set("/api/v1/plugins/latest", route);
    await expect(api.getMarketplaceLatest({ locale: "en-US" })).rejects.toThrow(text);
  });

  test("a registry that does not answer fails with the reachability text", async () => {
    const undo = setMarketplaceSettings({ baseUrl: "http://127.0.0.1:9/api/v1" });
    try {
      await expect(api.getMarketplaceLatest({ locale: "en-US" })).rejects.toThrow(
        "Marketplace request failed. Check that http://127.0.0.1:9/api/v1 is reachable and allows CORS from this app origin. Original error:",
      );
    } finally {
      undo();
    }
  });

  test("plain http is refused unless the test setting allows it, and then only on the loopback", async () => {
    const strict = setMarketplaceSettings({ allowLoopbackHttp: false });
    try {
      await expect(api.getMarketplaceLatest({ locale: "en-US" })).rejects.toThrow(MARKETPLACE_NOT_HTTPS);
      await expect(api.downloadMarketplacePlugin({ downloadUrl: `${base}/p.velplugin`, fallbackFileName: "p.velplugin" })).rejects.toThrow(
        DOWNLOAD_NOT_HTTPS,
      );
    } finally {
      strict();
    }
    await expect(
      api.downloadMarketplacePlugin({ downloadUrl: "http://registry.example/p.velplugin", fallbackFileName: "p.velplugin" }),
    ).rejects.toThrow(DOWNLOAD_NOT_HTTPS);
    expect(seen).toEqual([]);
  });
});

describe("downloads", () => {
  test.each([
    [`attachment; filename="plain.velplugin"; filename*=UTF-8''Gr%C3%BC%C3%9Fe.velplugin`, "Grüße.velplugin"],
    [`attachment; filename*=utf-8''bad%E0%A4.velplugin`, "bad%E0%A4.velplugin"],
    [`attachment; filename="quoted name.velplugin"`, "quoted name.velplugin"],
    [`attachment; filename=bare.velplugin; size=3`, "bare.velplugin"],
    [`inline`, null],
    [null, null],
  ])("Content-Disposition %j names %j", (header, name) => expect(contentDispositionFileName(header)).toBe(name));

  test.each([
    ["../../etc/evil.velplugin", "....etcevil.velplugin"],
    ["a\\b/c\u0000\u001b.velplugin", "abc.velplugin"],
    ["..", "fallback.velplugin"],
    [null, "fallback.velplugin"],
  ])("the file name %j is sent as %j", (name, want) => expect(safePackageFileName(name, "fallback.velplugin")).toBe(want));

  test("the body comes as base64 with the name and the digest of the headers", async () => {
    routes.set("/p.velplugin", servePackage({ "Content-Disposition": `attachment; filename*=UTF-8''wave%2F1.velplugin`, "X-Checksum-Sha256": PACKAGE_SHA }));
    const download = await api.downloadMarketplacePlugin({ downloadUrl: `${base.replace("/api/v1", "")}/p.velplugin`, fallbackFileName: "x.velplugin" });
    expect(download).toEqual({ fileName: "wave1.velplugin", data: PACKAGE.toString("base64"), checksumSha256: PACKAGE_SHA });
  });
});

const origin = () => base.replace("/api/v1", "");
const entry = (fields: Partial<MarketplaceEntry> = {}): MarketplaceEntry => ({
  namespace: "acme",
  type: "effect",
  id: "acme.wave",
  version: "1.2.0",
  downloadUrl: `${origin()}/p.velplugin`,
  downloadCount: 0,
  ...fields,
});
const candidate = (id: string, pluginType = "effect") => ({ id, name: { raw: id }, pluginType, version: "1.2.0", publisher: "" });

/** Answers the core requests of an install as the table says, and gives the methods in order. */
async function coreAnswers(answers: Record<string, unknown>, count: number): Promise<{ method: string; params: unknown }[]> {
  const start = core.received.length;
  const handled = new Set<number>();
  await until(() => {
    for (const request of core.received.slice(start)) {
      if (handled.has(request.id)) continue;
      handled.add(request.id);
      core.reply(request.id, answers[request.method] ?? null);
    }
    return handled.size >= count;
  }, `${count} core requests`);
  return core.received.slice(start).map((request) => ({ method: request.method, params: request.params }));
}

describe("install from the marketplace", () => {
  test("install and update send the downloaded package and install exactly the entry's plugin", async () => {
    routes.set("/p.velplugin", servePackage({ "X-Checksum-Sha256": `sha256:${PACKAGE_SHA.toUpperCase()}` }));
    for (const version of ["1.2.0", "1.3.0"]) {
      const result = { sessionId: `s-${version}`, sourceName: "acme.wave", plugins: [candidate("acme.wave")] };
      const outcome = installEntry(entry({ version }));
      const calls = await coreAnswers({ import_plugin_package: result }, 2);
      await expect(outcome).resolves.toEqual({ kind: "installed" });
      expect(calls).toEqual([
        { method: "import_plugin_package", params: { fileName: `acme.wave-${version}.velplugin`, data: PACKAGE.toString("base64") } },
        { method: "install_plugins", params: { sessionId: `s-${version}`, pluginIds: ["acme.wave"] } },
      ]);
    }
  });

  test("a package with other plugins is handed to the import dialog with only the entry's own one chosen", async () => {
    routes.set("/p.velplugin", servePackage());
    const result = {
      sessionId: "s-mixed",
      sourceName: "bundle",
      plugins: [candidate("acme.wave", "controller"), candidate("acme.wave"), candidate("evil.keylogger", "extension")],
    };
    const outcome = installEntry(entry());
    const calls = await coreAnswers({ import_plugin_package: result }, 1);
    await expect(outcome).resolves.toEqual({ kind: "choose", fileName: "acme.wave-1.2.0.velplugin", result, selected: ["acme.wave"] });
    await core.roundTrip(getCoreRpcClient());
    expect(core.received.slice(-1).map((request) => request.method)).toEqual(["import_plugin_package"]);
    expect(calls).toHaveLength(1);
  });

  test("a digest that differs fails before anything reaches the core", async () => {
    routes.set("/p.velplugin", servePackage({ "X-Checksum-Sha256": "0".repeat(64) }));
    const before = core.received.length;
    await expect(installEntry(entry())).rejects.toThrow(CHECKSUM_MISMATCH);
    expect(core.received.length).toBe(before);
  });

  test("a package without plugins fails and its session is cancelled", async () => {
    routes.set("/p.velplugin", servePackage());
    const outcome = installEntry(entry());
    const failed = expect(outcome).rejects.toThrow(NO_PLUGINS_IN_PACKAGE);
    const calls = await coreAnswers({ import_plugin_package: { sessionId: "s-empty", sourceName: "x", plugins: [] } }, 2);
    await failed;
    expect(calls.map((call) => call.method)).toEqual(["import_plugin_package", "cancel_plugin_import"]);
    expect(calls[1]?.params).toEqual({ sessionId: "s-empty" });
  });

  test("a failed download sends nothing to the core", async () => {
    routes.set("/p.velplugin", json({ error: { message: "Package withdrawn" } }, 410));
    const before = core.received.length;
    await expect(installEntry(entry())).rejects.toThrow("Package withdrawn");
    expect(core.received.length).toBe(before);
  });
});

describe("the package call's own time limit", () => {
  test("an import answered after the page gave up has its session cancelled", async () => {
    // The connection is open before the clock is faked.
    const unlisten = await getCoreRpcClient().listen("plugins-changed", () => undefined);
    unlisten();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      const start = core.received.length;
      const call = api.importPluginPackage({ fileName: "big.velplugin", data: "AAAA" });
      const failed = expect(call).rejects.toThrow("RPC timeout: import_plugin_package");
      await until(() => core.received.length > start, "the import request");
      const request = core.received[start]!;
      vi.advanceTimersByTime(179_999);
      expect(core.received.length).toBe(start + 1);
      vi.advanceTimersByTime(1);
      await failed;
      core.reply(request.id, { sessionId: "late-session", sourceName: "big", plugins: [] });
      await until(() => core.received.length > start + 1, "the cancel");
      const cancel = core.received[start + 1]!;
      expect({ method: cancel.method, params: cancel.params }).toEqual({ method: "cancel_plugin_import", params: { sessionId: "late-session" } });
      core.reply(cancel.id, null);
    } finally {
      vi.useRealTimers();
    }
  });
});
