// @vitest-environment happy-dom
import { FakeCore } from "@velkora/web-core/test/fakeCore";
import { afterAll, afterEach, beforeAll, describe, expect, test, vi } from "vitest";
import { WebSocket } from "ws";
import { SWITCH_TO_ADVANCED_DESKTOP_ONLY, api, openExternalUrl } from "./api";

let core: FakeCore;
let shellCalls: { command: string; args: Record<string, unknown> }[];

/** The shell's page bridge: answers the core address and the app config, records the rest. */
function installShell() {
  (globalThis as { __VELKORA__?: unknown }).__VELKORA__ = {
    invoke: async (command: string, args: Record<string, unknown> = {}) => {
      shellCalls.push({ command, args });
      if (command === "get_core_ws_connection") return { wsUrl: core.url };
      if (command === "get_app_config") return { windowCloseBehavior: "exit_app", launchOnStartup: true };
      if (command === "switch_to_advanced_ui") throw "velkora not found";
      return null;
    },
    listen: async () => async () => undefined,
    os: { platform: "linux" },
  };
}

const logRecords = () =>
  shellCalls.filter((call) => call.command === "log.log").map((call) => JSON.parse(String(call.args.message)));

beforeAll(async () => {
  core = await FakeCore.start();
  core.server.on("connection", (socket) => {
    socket.on("message", (data) => {
      const request = JSON.parse(String(data)) as { id: number; method: string };
      if (request.method.startsWith("update_") || request.method === "get_device") core.fail(request.id, "Device not found", socket);
      else core.reply(request.id, null, socket);
    });
  });
  (globalThis as { WebSocket?: unknown }).WebSocket = WebSocket;
});

afterEach(() => {
  delete (globalThis as { __VELKORA__?: unknown }).__VELKORA__;
});

afterAll(async () => {
  await core.stop();
});

describe("core operations", () => {
  test("a scope without output or segment sends only the port; failures are logged without bulky values", async () => {
    shellCalls = [];
    installShell();
    await api.setScopeEffect({ port: "p1", effectId: "rainbow" });
    await api.setLinkedControl(true, { port: "p1", outputId: "o" });
    expect(core.received.map((entry) => entry.params)).toEqual([
      { port: "p1", effectId: "rainbow" },
      { enabled: true, sourcePort: "p1", outputId: "o" },
    ]);
    await expect(api.updateScopeEffectParams({ port: "p1", outputId: "o", params: { secret: 1 } })).rejects.toThrow(
      "Device not found",
    );
    await expect(
      api.updateLedEditPreview({ port: "p1", outputId: "o", sessionId: "s", offset: 2, colors: [{ r: 1, g: 2, b: 3 }] }),
    ).rejects.toThrow("Device not found");
    await expect(api.getDevice("p9")).rejects.toThrow("Device not found");
    expect(logRecords().map((record) => [record.msg, record.ctx, record.err?.message])).toEqual([
      ["ipc.invoke_failed", { sessionId: expect.any(String), command: "update_scope_effect_params", port: "p1", outputId: "o" }, "Device not found"],
      ["ipc.invoke_failed", { sessionId: expect.any(String), command: "update_led_edit_preview", port: "p1", outputId: "o", offset: 2, colors: 1 }, "Device not found"],
      ["ipc.invoke_failed", { sessionId: expect.any(String), command: "get_device", port: "p9" }, "Device not found"],
    ]);
  });
});

describe("shell operations", () => {
  test("in the shell each invokes its command and passes its result or error text on", async () => {
    shellCalls = [];
    installShell();
    expect(await api.getAppConfig()).toEqual({ windowCloseBehavior: "exit_app", launchOnStartup: true });
    await expect(api.switchToAdvancedUI()).rejects.toThrow("velkora not found");
    await api.selectScreenRegion({ displayIndex: 1, displayWidth: null, displayHeight: 1080 });
    expect(shellCalls.filter((call) => call.command !== "log.log")).toEqual([
      { command: "get_app_config", args: {} },
      { command: "switch_to_advanced_ui", args: {} },
      { command: "select_screen_region", args: { displayIndex: 1, displayWidth: null, displayHeight: 1080 } },
    ]);
  });

  test("in Browser mode each gives its fixed answer", async () => {
    expect(await api.getSystemInfo()).toEqual({ osPlatform: "unknown", osVersion: "unknown", osBuild: "unknown", arch: "unknown" });
    expect(await api.getAppConfig()).toEqual({ windowCloseBehavior: "ask", launchOnStartup: false });
    const config = { windowCloseBehavior: "close_to_tray", launchOnStartup: true } as const;
    expect(await api.setAppConfig(config)).toEqual(config);
    expect(await api.getShellConfigDir()).toBeNull();
    expect(await api.selectScreenRegion({ displayIndex: 0, displayWidth: 1, displayHeight: 1 })).toBeNull();
    await expect(api.switchToAdvancedUI()).rejects.toThrow(SWITCH_TO_ADVANCED_DESKTOP_ONLY);
  });
});

describe("opening a web address in Browser mode", () => {
  test.each([
    ["velkora.app/help", "https://velkora.app/help"],
    ["//velkora.app/x", "https://velkora.app/x"],
    ["  HTTP://Velkora.app  ", "http://velkora.app/"],
  ])("%s opens %s in a new window without opener and referrer", async (text, expected) => {
    const blank = document.implementation.createHTMLDocument("");
    const opened = { opener: window as unknown, document: blank, location: { href: "" } };
    vi.spyOn(window, "open").mockReturnValue(opened as unknown as Window);
    await openExternalUrl(text);
    expect(opened.opener).toBeNull();
    expect(blank.head.querySelector('meta[name="referrer"]')?.getAttribute("content")).toBe("no-referrer");
    // The window's own document leads it on, so that this page is not named as the referrer.
    expect(blank.head.querySelector('meta[http-equiv="refresh"]')?.getAttribute("content")).toBe(`0;url=${expected}`);
    expect(opened.location.href).toBe("");
  });

  test.each([
    ["", "URL is required"],
    ["mailto:team@velkora.app", "Unsupported URL protocol: mailto:"],
  ])("%j fails with %s", async (text, message) => {
    const open = vi.spyOn(window, "open");
    await expect(openExternalUrl(text)).rejects.toThrow(message);
    expect(open).not.toHaveBeenCalled();
  });
});
