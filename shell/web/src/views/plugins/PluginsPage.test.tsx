// @vitest-environment happy-dom
// The plugins page against a stand-in core over a real WebSocket: switches, bulk switches,
// Refresh, and package imports through the result dialog.
import { cleanup, configure, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, describe, expect, test, vi } from "vitest";
import { type PluginListDto } from "../../api";
import { FakeCore } from "@velkora/web-core/test/fakeCore";
import { renderThemed, requestCursor, roundTrip, startStandInCore, stopStandInCore } from "../../test/standInCore";
import { toaster } from "../notices";
import { PluginsPage } from "./PluginsPage";

// A loaded machine draws and answers slowly; waits allow for that.
configure({ asyncUtilTimeout: 5_000 });

let core: FakeCore;

beforeAll(async () => {
  core = await startStandInCore();
});

afterEach(() => {
  cleanup();
  requests.skipAll();
});

afterAll(() => stopStandInCore(core));

const requests = requestCursor(() => core);
const next = (method: string) => requests.next(method);

const plugin = (id: string, name: string, enabled = true) => ({
  id,
  name: { raw: name, byLocale: { "en-US": name } },
  enabled,
  version: "1.0.0",
  publisher: "Velkora",
  builtIn: false,
  reimportsOnRefresh: false,
});

const LIST: PluginListDto = {
  effects: [
    { ...plugin("fx.rainbow", "Rainbow"), icon: "Rainbow" },
    { ...plugin("fx.fire", "Fire"), icon: null },
    { ...plugin("fx.wave", "Wave"), icon: "NoSuchIcon" },
  ],
  controllers: [plugin("ctl.aura", "Aura")],
  extensions: [],
};

async function openPage(list: PluginListDto = LIST, tab = "Effects", waitFor = "Rainbow") {
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
  renderThemed(<PluginsPage onOpenPluginPage={vi.fn()} onClosePluginPage={vi.fn()} />);
  const load = await next("get_plugins");
  core.reply(load.id, list);
  fireEvent.click(screen.getByRole("tab", { name: new RegExp(tab) }));
  if (list.effects.length > 0 && tab === "Effects") await screen.findByText(waitFor);
}

const card = (id: string) => document.querySelector(`.plugin-card[data-plugin-id="${id}"]`) as HTMLElement;
const switchOf = (label: string) => screen.getByLabelText(label) as HTMLInputElement;

describe("without a marketplace", () => {
  test("the page opens on the installed effects, and the marketplace tab offers no refresh", async () => {
    renderThemed(<PluginsPage onOpenPluginPage={vi.fn()} onClosePluginPage={vi.fn()} />);
    core.reply((await next("get_plugins")).id, LIST);
    await screen.findByText("Rainbow");
    expect(screen.getByRole("tab", { name: /Effects/ }).getAttribute("aria-selected")).toBe("true");
    expect(screen.getByRole("button", { name: "Refresh" })).toBeTruthy();
    fireEvent.click(screen.getByRole("tab", { name: /Marketplace/ }));
    expect(await screen.findByText("Marketplace unavailable")).toBeTruthy();
    expect(screen.queryByRole("button", { name: /Refresh/ })).toBeNull();
  });
});

describe("switches", () => {
  test("an event that comes before the switch's answer reloads, the answer patches, and the next event reloads again", async () => {
    await openPage();
    expect([...document.querySelectorAll(".plugin-card-title")].map((node) => node.textContent)).toEqual(["Fire", "Rainbow", "Wave"]);
    fireEvent.click(switchOf("Disable effect: Fire"));
    const call = await next("set_effect_plugins_enabled");
    expect(call.params).toEqual({ pluginIds: ["fx.fire"], enabled: false });
    await waitFor(() => expect(card("fx.fire").classList.contains("is-mutating")).toBe(true));

    core.push("plugins-changed", null);
    const reload = await next("get_plugins");
    const off = { ...LIST, effects: LIST.effects.map((item) => (item.id === "fx.fire" ? { ...item, enabled: false } : item)) };
    core.reply(reload.id, off);
    core.reply(call.id, null);
    await waitFor(() => expect(card("fx.fire").dataset.enabled).toBe("false"));
    expect(card("fx.fire").classList.contains("is-mutating")).toBe(false);

    // A later change made elsewhere is not swallowed.
    core.push("plugins-changed", null);
    const again = await next("get_plugins");
    core.reply(again.id, { ...off, effects: off.effects.filter((item) => item.id !== "fx.wave") });
    await waitFor(() => expect(card("fx.wave")).toBeNull());
    expect(card("fx.fire").dataset.enabled).toBe("false");
  });

  test("a controller switch reloads the list after its answer", async () => {
    await openPage(LIST, "Controllers");
    await screen.findByText("Aura");
    fireEvent.click(switchOf("Disable plugin: Aura"));
    const call = await next("set_controller_plugins_enabled");
    core.reply(call.id, null);
    const reload = await next("get_plugins");
    core.reply(reload.id, { ...LIST, controllers: [plugin("ctl.aura", "Aura", false)] });
    await waitFor(() => expect(card("ctl.aura").dataset.enabled).toBe("false"));
  });

  test("a bulk switch sends one call, holds every switch until it ends, and leaves multi-select mode", async () => {
    await openPage();
    fireEvent.contextMenu(card("fx.fire"));
    fireEvent.click(await screen.findByRole("menuitem", { name: "Multi-select" }));
    const bar = await screen.findByTestId("plugins-bulk-bar");
    fireEvent.click(within(bar).getByRole("button", { name: "Select all" }));
    expect(within(bar).getByText("Selected: 3")).toBeTruthy();
    expect(within(bar).getByRole("button", { name: "Deselect all" })).toBeTruthy();

    fireEvent.click(within(bar).getByRole("button", { name: "Disable" }));
    const first = await next("set_effect_plugins_enabled");
    expect((first.params as { pluginIds: string[] }).pluginIds.sort()).toEqual(["fx.fire", "fx.rainbow", "fx.wave"]);
    await waitFor(() => expect(switchOf("Disable effect: Rainbow").disabled).toBe(true));
    expect((within(bar).getByRole("button", { name: "Enable" }) as HTMLButtonElement).disabled).toBe(true);
    core.fail(first.id, "Plugin store is busy");
    await screen.findByText("Failed to load plugins: Plugin store is busy");
    expect(screen.getByTestId("plugins-bulk-bar")).toBeTruthy();

    fireEvent.click(within(bar).getByRole("button", { name: "Disable" }));
    const second = await next("set_effect_plugins_enabled");
    core.reply(second.id, null);
    await waitFor(() => expect(screen.queryByTestId("plugins-bulk-bar")).toBeNull());
    for (const id of ["fx.fire", "fx.rainbow", "fx.wave"]) expect(card(id).dataset.enabled).toBe("false");
  });
});

describe("refresh", () => {
  test.each([
    ["Plugin refresh completed with errors: fx.bad: bad manifest", false],
    ["Plugin refresh failed: disk full", true],
  ])("%s shows the banner; a notice: %s", async (text, notice) => {
    const create = vi.spyOn(toaster, "create");
    await openPage();
    fireEvent.click(screen.getByRole("button", { name: "Refresh" }));
    const call = await next("refresh_plugins");
    expect(screen.getByRole("button", { name: "Refreshing…" })).toBeTruthy();
    core.fail(call.id, text);
    await screen.findByText(`Failed to load plugins: ${text}`);
    await roundTrip(core);
    const titles = create.mock.calls.map(([data]) => data.title);
    expect(titles.includes("Plugin refresh failed")).toBe(notice);
  });
});

describe("package import", () => {
  const candidate = (id: string) => ({ id, name: { raw: id }, pluginType: "effect", version: "2.0.0", publisher: id === "b" ? "" : "Acme" });

  async function choose(input: HTMLInputElement, name = "bundle.velplugin") {
    const file = new File([new Uint8Array([80, 75, 3, 4, 1, 2, 3])], name);
    Object.defineProperty(input, "files", { value: [file], configurable: true });
    fireEvent.change(input);
    return next("import_plugin_package");
  }

  test("one candidate: its card without a check box, Install at once", async () => {
    await openPage();
    const request = await choose(screen.getByTestId("plugin-import-input") as HTMLInputElement, "one.velplugin");
    expect(request.params).toEqual({ fileName: "one.velplugin", data: "UEsDBAECAw==" });
    core.reply(request.id, { sessionId: "s1", sourceName: "one", plugins: [candidate("a")] });
    const dialog = await screen.findByTestId("import-dialog");
    expect(within(dialog).queryByRole("checkbox")).toBeNull();
    fireEvent.click(within(dialog).getByRole("button", { name: "Install" }));
    const install = await next("install_plugins");
    expect(install.params).toEqual({ sessionId: "s1", pluginIds: ["a"] });
    core.reply(install.id, null);
    await waitFor(() => expect(screen.queryByTestId("import-dialog")).toBeNull());
  });

  test("three candidates: all checked, none disables Install, two chosen install those two", async () => {
    await openPage();
    const request = await choose(screen.getByTestId("plugin-import-input") as HTMLInputElement);
    core.reply(request.id, { sessionId: "s3", sourceName: "bundle", plugins: [candidate("a"), candidate("b"), candidate("c")] });
    const dialog = await screen.findByTestId("import-dialog");
    const boxes = within(dialog).getAllByRole("checkbox") as HTMLInputElement[];
    expect(boxes.map((box) => box.checked)).toEqual([true, true, true]);
    const install = within(dialog).getByRole("button", { name: "Install" }) as HTMLButtonElement;
    for (const box of boxes) fireEvent.click(box);
    expect(install.disabled).toBe(true);
    fireEvent.click(boxes[2]!);
    fireEvent.click(boxes[0]!);
    expect(install.disabled).toBe(false);

    const create = vi.spyOn(toaster, "create");
    fireEvent.click(install);
    const call = await next("install_plugins");
    expect(call.params).toEqual({ sessionId: "s3", pluginIds: ["c", "a"] });
    core.fail(call.id, "Unknown or expired import session: s3");
    expect(await within(dialog).findByText("Unknown or expired import session: s3")).toBeTruthy();
    fireEvent.click(install);
    const retry = await next("install_plugins");
    core.reply(retry.id, null);
    await waitFor(() => expect(screen.queryByTestId("import-dialog")).toBeNull());
    await waitFor(() => expect(create.mock.calls.some(([data]) => data.title === "Installed 2 plugins")).toBe(true));
  });

  test("no candidates: only Cancel, which ends the session; the same file can be chosen again", async () => {
    await openPage();
    const input = screen.getByTestId("plugin-import-input") as HTMLInputElement;
    const request = await choose(input);
    core.reply(request.id, { sessionId: "s0", sourceName: "bundle", plugins: [] });
    const dialog = await screen.findByTestId("import-dialog");
    expect(within(dialog).getByText("No plugins found in package")).toBeTruthy();
    expect(within(dialog).queryByRole("button", { name: "Install" })).toBeNull();
    fireEvent.click(within(dialog).getAllByRole("button", { name: "Cancel" }).at(-1)!);
    const cancel = await next("cancel_plugin_import");
    expect(cancel.params).toEqual({ sessionId: "s0" });
    core.reply(cancel.id, null);
    await waitFor(() => expect(screen.queryByTestId("import-dialog")).toBeNull());
    expect(input.value).toBe("");
  });

  test("a refused package shows no dialog and empties the input", async () => {
    await openPage();
    const input = screen.getByTestId("plugin-import-input") as HTMLInputElement;
    const request = await choose(input);
    const create = vi.spyOn(toaster, "create");
    core.fail(request.id, "Invalid .velplugin archive: not a zip");
    await waitFor(() => expect(create.mock.calls.some(([data]) => data.title === "Import failed")).toBe(true));
    await roundTrip(core);
    expect(screen.queryByTestId("import-dialog")).toBeNull();
    expect(input.value).toBe("");
    expect((screen.getByRole("button", { name: "Import Plugin" }) as HTMLButtonElement).disabled).toBe(false);
  });
});

describe("the card menu and the delete dialog", () => {
  const MENU_LIST: PluginListDto = {
    effects: [
      { ...plugin("fx.builtin", "Builtin"), builtIn: true, dataDir: "/data/b", icon: null },
      { ...plugin("fx.dev", "Dev"), reimportsOnRefresh: true, icon: null },
    ],
    controllers: [],
    extensions: [],
  };

  async function openMenu(id: string) {
    fireEvent.contextMenu(card(id));
    await screen.findByRole("menuitem", { name: "Copy Plugin ID" });
    return screen.getAllByRole("menuitem").map((item) => item.textContent);
  }

  test("a built-in plugin offers reset and its data folder; another plugin delete only", async () => {
    await openPage(MENU_LIST, "Effects", "Builtin");
    expect(await openMenu("fx.builtin")).toEqual([
      "Copy Plugin ID",
      "Multi-select",
      "Open Plugin Directory",
      "Open Data Directory",
      "Reset to Default",
    ]);
    fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
    await waitFor(() => expect(screen.queryByRole("menuitem")).toBeNull());
    expect(await openMenu("fx.dev")).toEqual(["Copy Plugin ID", "Multi-select", "Open Plugin Directory", "Delete Plugin"]);
  });

  test("a failed delete keeps the dialog with its error, a retry clears it first, and reopening starts clean", async () => {
    const onClose = vi.fn();
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    renderThemed(<PluginsPage onOpenPluginPage={vi.fn()} onClosePluginPage={onClose} />);
    core.reply((await next("get_plugins")).id, MENU_LIST);
    fireEvent.click(screen.getByRole("tab", { name: /Effects/ }));
    await screen.findByText("Dev");
    await openMenu("fx.dev");
    fireEvent.click(screen.getByRole("menuitem", { name: "Delete Plugin" }));
    const dialog = await screen.findByTestId("plugin-delete-dialog");
    expect(within(dialog).getByText(/This is a development plugin/)).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "Delete" }));
    const first = await next("delete_plugin");
    expect(first.params).toEqual({ pluginId: "fx.dev", deleteData: false });
    expect(onClose).toHaveBeenCalledWith("fx.dev");
    await waitFor(() => expect(card("fx.dev").classList.contains("is-mutating")).toBe(true));
    core.fail(first.id, "Plugin folder is locked");
    expect(await within(dialog).findByText("Plugin folder is locked")).toBeTruthy();
    expect(card("fx.dev").classList.contains("is-mutating")).toBe(false);

    fireEvent.click(within(dialog).getByRole("checkbox"));
    fireEvent.click(within(dialog).getByRole("button", { name: "Delete" }));
    const second = await next("delete_plugin");
    expect(second.params).toEqual({ pluginId: "fx.dev", deleteData: true });
    await waitFor(() => expect(within(dialog).queryByText("Plugin folder is locked")).toBeNull());
    core.fail(second.id, "Still locked");
    await within(dialog).findByText("Still locked");
    fireEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(screen.queryByTestId("plugin-delete-dialog")).toBeNull());

    await openMenu("fx.dev");
    fireEvent.click(screen.getByRole("menuitem", { name: "Delete Plugin" }));
    const again = await screen.findByTestId("plugin-delete-dialog");
    expect(within(again).queryByText("Still locked")).toBeNull();
    expect((within(again).getByRole("checkbox") as HTMLInputElement).checked).toBe(false);
    fireEvent.click(within(again).getByRole("button", { name: "Delete" }));
    core.reply((await next("delete_plugin")).id, null);
    const reload = await next("get_plugins");
    core.reply(reload.id, { ...MENU_LIST, effects: MENU_LIST.effects.filter((item) => item.id !== "fx.dev") });
    await waitFor(() => expect(screen.queryByTestId("plugin-delete-dialog")).toBeNull());
    await waitFor(() => expect(card("fx.dev")).toBeNull());
  });
});

describe("package size", () => {
  test("a package too large for one request is refused on the page with a clear text", async () => {
    const create = vi.spyOn(toaster, "create");
    await openPage();
    const input = screen.getByTestId("plugin-import-input") as HTMLInputElement;
    const file = new File([new Uint8Array([1])], "huge.velplugin");
    Object.defineProperty(file, "size", { value: 64 * 1024 * 1024 });
    Object.defineProperty(input, "files", { value: [file], configurable: true });
    const before = core.received.length;
    fireEvent.change(input);
    await waitFor(() =>
      expect(create.mock.calls.some(([data]) => data.title === "Import failed" && /too large \(64\.0 MB\); at most 40 MB/.test(String(data.description)))).toBe(true),
    );
    expect(core.received.length).toBe(before);
  });
});
