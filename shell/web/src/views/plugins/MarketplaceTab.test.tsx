// @vitest-environment happy-dom
// The marketplace tab of the plugins page against a registry of the test's own on the loopback
// (with CORS headers) and a stand-in core: card states from the installed versions, searches
// after a pause in typing, and install and update of an entry.
import { cleanup, configure, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, afterEach, beforeAll, describe, expect, test, vi } from "vitest";
import { setMarketplaceSettings, type PluginListDto } from "../../api";
import { FakeCore } from "@velkora/web-core/test/fakeCore";
import { renderThemed, requestCursor, startStandInCore, stopStandInCore } from "../../test/standInCore";
import { toaster } from "../notices";
import { PluginsPage } from "./PluginsPage";

// A loaded machine draws and answers slowly; waits allow for that.
configure({ asyncUtilTimeout: 5_000 });

let core: FakeCore;
let registry: Server;
let origin: string;
let restore: () => void;
const requests: string[] = [];
const PACKAGE = Buffer.from("PK\u0003\u0004 registry package");

const entries = () => [
  { namespace: "acme", type: "effect", id: "fx.new", version: "1.0.0", name: "New Wave", downloadUrl: `${origin}/dl/fx.new`, downloadCount: 1234, packageSize: 1536 },
  { namespace: "acme", type: "effect", id: "fx.old", version: "1.10.0", name: "Old Fire", downloadUrl: `${origin}/dl/fx.old`, downloadCount: 5 },
  { namespace: "acme", type: "controller", id: "ctl.same", version: "2.0.0", name: "Same Ctl", downloadUrl: `${origin}/dl/ctl.same`, downloadCount: 0 },
];

beforeAll(async () => {
  registry = createServer((request, response) => {
    response.setHeader("Access-Control-Allow-Origin", "*");
    response.setHeader("Access-Control-Expose-Headers", "Content-Disposition, X-Checksum-Sha256");
    if (request.method === "OPTIONS") {
      response.writeHead(204, { "Access-Control-Allow-Methods": "GET", "Access-Control-Allow-Headers": "*" }).end();
      return;
    }
    requests.push(request.url ?? "");
    const url = new URL(request.url ?? "/", origin);
    if (url.pathname === "/api/v1/plugins/latest") {
      response.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify({ items: entries() }));
    } else if (url.pathname === "/api/v1/plugins/search") {
      const items = entries().filter((entry) => entry.name.toLowerCase().includes((url.searchParams.get("q") ?? "").toLowerCase()));
      response.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify({ items }));
    } else if (url.pathname.startsWith("/dl/")) {
      response.writeHead(200, { "Content-Type": "application/octet-stream" }).end(PACKAGE);
    } else response.writeHead(404).end();
  });
  await new Promise<void>((resolve) => registry.listen(0, "127.0.0.1", resolve));
  origin = `http://127.0.0.1:${(registry.address() as AddressInfo).port}`;
  restore = setMarketplaceSettings({ baseUrl: `${origin}/api/v1`, allowLoopbackHttp: true });
  core = await startStandInCore((started) => {
    const location = new URL(`${origin}/?ws=${encodeURIComponent(started.url)}`);
    return { search: location.search, origin, href: location.href };
  });
});

afterEach(() => {
  cleanup();
  cursor.skipAll();
  requests.length = 0;
});

afterAll(async () => {
  restore();
  await new Promise<void>((resolve) => registry.close(() => resolve()));
  await stopStandInCore(core);
});

const cursor = requestCursor(() => core);
const next = (method: string) => cursor.next(method);

const installed = (id: string, version: string) => ({
  id,
  name: { raw: id, byLocale: {} },
  enabled: true,
  version,
  publisher: "",
  builtIn: false,
  reimportsOnRefresh: false,
});

const LIST: PluginListDto = {
  effects: [{ ...installed("fx.old", "1.2.0"), icon: null }],
  controllers: [installed("ctl.same", "2.0.0")],
  extensions: [],
};

const marketCard = (id: string) => document.querySelector(`.plugin-card--market[data-entry-key$=":${id}"]`) as HTMLElement;

async function openPage() {
  renderThemed(<PluginsPage onOpenPluginPage={vi.fn()} onClosePluginPage={vi.fn()} />);
  const load = await next("get_plugins");
  core.reply(load.id, LIST);
  await waitFor(() => expect(marketCard("fx.new")).toBeTruthy());
  await waitFor(() => expect(marketCard("fx.old").dataset.state).toBe("update"));
}

describe("the marketplace tab", () => {
  test("cards show install, update and installed from the installed versions", async () => {
    await openPage();
    expect(requests).toEqual(["/api/v1/plugins/latest?limit=10&locale=en-US"]);
    expect(marketCard("fx.new").dataset.state).toBe("install");
    expect(marketCard("ctl.same").dataset.state).toBe("installed");
    expect(within(marketCard("fx.new")).getByText(/1,234 downloads · 1\.5 KB/)).toBeTruthy();
    expect((within(marketCard("ctl.same")).getByRole("button", { name: "Installed" }) as HTMLButtonElement).disabled).toBe(true);
    expect(within(marketCard("fx.old")).getByText("Update available")).toBeTruthy();
    expect(screen.getByRole("tab", { name: /Marketplace/ }).textContent).toContain("3");
  });

  test("typing sends one search after the pause; clearing loads the latest list at once", async () => {
    await openPage();
    requests.length = 0;
    const field = screen.getByLabelText("Search the plugin marketplace");
    for (const text of ["o", "ol", "old"]) fireEvent.change(field, { target: { value: text } });
    await screen.findByText("1 search results for “old”");
    expect(requests).toEqual(["/api/v1/plugins/search?q=old&page=0&limit=20&locale=en-US"]);
    fireEvent.click(screen.getByRole("button", { name: "Clear filter" }));
    await waitFor(() => expect(requests.at(-1)).toBe("/api/v1/plugins/latest?limit=10&locale=en-US"));
  });

  test("install and update download, import and install the entry, then reload the installed list", async () => {
    const create = vi.spyOn(toaster, "create");
    await openPage();
    for (const [id, button, toast] of [
      ["fx.new", "Download & Install", "New Wave 1.0.0 installed"],
      ["fx.old", "Update", "Old Fire updated to 1.10.0"],
    ] as const) {
      fireEvent.click(within(marketCard(id)).getByRole("button", { name: button }));
      const imported = await next("import_plugin_package");
      expect(imported.params).toEqual({ fileName: `${id}-${id === "fx.new" ? "1.0.0" : "1.10.0"}.velplugin`, data: PACKAGE.toString("base64") });
      expect(within(marketCard(id)).getByText("Installing plugin…")).toBeTruthy();
      core.reply(imported.id, { sessionId: `s-${id}`, sourceName: id, plugins: [{ id, name: { raw: id }, pluginType: "effect", version: "9", publisher: "" }] });
      const install = await next("install_plugins");
      expect(install.params).toEqual({ sessionId: `s-${id}`, pluginIds: [id] });
      core.reply(install.id, null);
      const reload = await next("get_plugins");
      const version = id === "fx.new" ? "1.0.0" : "1.10.0";
      core.reply(reload.id, { ...LIST, effects: [...LIST.effects.filter((item) => item.id !== id), { ...installed(id, version), icon: null }] });
      await waitFor(() => expect(marketCard(id).dataset.state).toBe("installed"));
      await waitFor(() => expect(create.mock.calls.some(([data]) => data.title === toast)).toBe(true));
    }
  });

  test("a package that holds other plugins opens the import dialog with only the entry's own plugin chosen", async () => {
    await openPage();
    fireEvent.click(within(marketCard("fx.new")).getByRole("button", { name: "Download & Install" }));
    const imported = await next("import_plugin_package");
    const candidate = (id: string, pluginType: string) => ({ id, name: { raw: id }, pluginType, version: "1", publisher: "" });
    core.reply(imported.id, {
      sessionId: "s-mixed",
      sourceName: "fx.new",
      plugins: [candidate("fx.new", "effect"), candidate("ext.other", "extension")],
    });
    const dialog = await screen.findByTestId("import-dialog");
    const boxes = within(dialog).getAllByRole("checkbox") as HTMLInputElement[];
    expect(boxes.map((box) => box.checked)).toEqual([true, false]);
    fireEvent.click(within(dialog).getByRole("button", { name: "Install" }));
    const install = await next("install_plugins");
    expect(install.params).toEqual({ sessionId: "s-mixed", pluginIds: ["fx.new"] });
    core.reply(install.id, null);
    await waitFor(() => expect(screen.queryByTestId("import-dialog")).toBeNull());
  });
});
