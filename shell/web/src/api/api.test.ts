import { afterAll, afterEach, beforeAll, describe, expect, test, vi } from "vitest";
import { FakeCore, startPageCore, stopPageCore } from "@velkora/web-core/test/fakeCore";
import { DESKTOP_ONLY, api, normalizeExternalUrl } from "./api";
import { formatLogRecord, sessionId } from "@velkora/web-core/api/logger";

// The api object in Browser mode against a stand-in core: the page address carries ?ws=.
let core: FakeCore;
let served = 0;

beforeAll(async () => {
  core = await startPageCore();
});

afterAll(async () => {
  await stopPageCore(core);
});

afterEach(() => {
  vi.restoreAllMocks();
});

/** Runs `operation`, answers its request with `answer`, and gives the request text. */
async function exchange(operation: () => Promise<unknown>, answer: { result?: unknown; error?: string } = { result: null }) {
  const outcome = operation();
  const request = await core.request(served++);
  if (answer.error !== undefined) core.fail(request.id, answer.error);
  else core.reply(request.id, answer.result ?? null);
  return { request, outcome };
}

describe("core operations", () => {
  test.each([
    ["a device scope sends only the port", () => api.setScopePower({ port: "COM3", off: true }), { port: "COM3", off: true }],
    [
      "a segment scope sends all three keys",
      () => api.setScopeBrightness({ port: "COM3", outputId: "o1", segmentId: "s2", brightness: 40 }),
      { port: "COM3", outputId: "o1", segmentId: "s2", brightness: 40 },
    ],
    ["a null nickname is sent as null", () => api.setDeviceNickname({ port: "COM3", nickname: null }), { port: "COM3", nickname: null }],
    ["a lock filter sends only what it has", () => api.getLedLocks({ port: "COM3" }), { port: "COM3" }],
    [
      "linked control takes its source from the scope",
      () => api.setLinkedControl(true, { port: "COM3", outputId: "o1" }),
      { enabled: true, sourcePort: "COM3", outputId: "o1" },
    ],
    ["the plugins folder without an id sends {}", () => api.openPluginDir(), {}],
  ])("%s", async (_name, operation, params) => {
    const { request, outcome } = await exchange(operation);
    await outcome;
    expect(request.params).toEqual(params);
    expect(JSON.stringify(request.params)).toBe(JSON.stringify(params));
  });

  test("getLinkedControl gives the reply's flag", async () => {
    const { outcome } = await exchange(() => api.getLinkedControl(), { result: { enabled: true } });
    await expect(outcome).resolves.toBe(true);
  });

  test.each([
    ["setDeviceNickname", () => api.setDeviceNickname({ port: "COM3", nickname: "Desk" }), { port: "COM3", hasNickname: true }],
    [
      "setOutputNickname",
      () => api.setOutputNickname({ port: "COM3", outputId: "o1", nickname: null }),
      { port: "COM3", outputId: "o1", hasNickname: false },
    ],
    [
      "setEffectPluginsEnabled",
      () => api.setEffectPluginsEnabled({ pluginIds: ["a", "b"], enabled: false }),
      { pluginIdsCount: 2, enabled: false },
    ],
    ["importPluginPackage", () => api.importPluginPackage({ fileName: "x.velplugin", data: "QUJDRA==" }), { fileName: "x.velplugin", dataSize: 8 }],
    ["installPlugins", () => api.installPlugins({ sessionId: "pkg-1-1", pluginIds: ["a"] }), { pluginIdsCount: 1 }],
    ["deletePlugin", () => api.deletePlugin("p", true), { pluginId: "p" }],
    [
      "updateScopeEffectParams",
      () => api.updateScopeEffectParams({ port: "COM3", outputId: "o1", params: { speed: 3 } }),
      { port: "COM3", outputId: "o1" },
    ],
    [
      "updateLedEditPreview",
      () =>
        api.updateLedEditPreview({ port: "COM3", outputId: "o1", sessionId: "s", offset: 4, colors: [{ r: 1, g: 2, b: 3 }, { r: 0, g: 0, b: 0 }] }),
      { port: "COM3", outputId: "o1", offset: 4, colors: 2 },
    ],
    ["setOutputSegments", () => api.setOutputSegments({ port: "COM3", outputId: "o1", segments: [] }), { port: "COM3", outputId: "o1" }],
    ["setShortcutsConfig", () => api.setShortcutsConfig({ bindings: [] }), {}],
    ["setLocale", () => api.setLocale("de"), {}],
    ["cancelPluginImport", () => api.cancelPluginImport("pkg-1-1"), {}],
    ["getLedLocks", () => api.getLedLocks({ port: "COM3", outputId: "o1" }), {}],
    ["getDevices", () => api.getDevices(), {}],
    ["setScopeEffect", () => api.setScopeEffect({ port: "COM3", effectId: "rainbow" }), { port: "COM3", effectId: "rainbow" }],
  ])("a failed %s logs ipc.invoke_failed with only its own fields and passes the error on", async (_name, operation, fields) => {
    const written: string[] = [];
    vi.spyOn(console, "error").mockImplementation((text: unknown) => void written.push(String(text)));
    const { request, outcome } = await exchange(operation, { error: "Device not found" });
    await expect(outcome).rejects.toThrow(/^Device not found$/);
    expect(written).toHaveLength(1);
    const record = JSON.parse(written[0] as string) as { msg: string; ctx: Record<string, unknown>; err: { message: string } };
    expect(record.msg).toBe("ipc.invoke_failed");
    expect(record.ctx).toEqual({ sessionId, command: request.method, ...fields });
    expect(Object.keys(record.ctx)[0]).toBe("sessionId");
    expect(record.err.message).toBe("Device not found");
  });
});

describe("shell commands in Browser mode", () => {
  test("each has its substitute and no core call is made", async () => {
    const before = core.received.length;
    await expect(api.getSystemInfo()).resolves.toEqual({
      osPlatform: "unknown",
      osVersion: "unknown",
      osBuild: "unknown",
      arch: "unknown",
    });
    await expect(api.getShellConfigDir()).resolves.toBeNull();
    await expect(api.scanLayoutPresets()).resolves.toEqual([]);
    await expect(api.selectScreenRegion({ displayIndex: 0 })).resolves.toBeNull();
    await expect(api.openShellConfigDir()).resolves.toBeUndefined();
    await expect(api.openLayoutsDir()).resolves.toBeUndefined();
    await expect(api.executeWindowCloseAction("exit_app")).resolves.toBeUndefined();
    await expect(
      api.saveLayoutPreset({ productName: "p", brand: "b", width: 1, height: 1, indices: [0] }),
    ).rejects.toThrow(DESKTOP_ONLY.saveLayoutPreset);
    await expect(api.switchToSimpleUI()).rejects.toThrow(DESKTOP_ONLY.switchToSimpleUI);
    await expect(api.resolveExtensionPageUrl("ext", "page/index.html", "de")).rejects.toThrow(DESKTOP_ONLY.extensionPages);
    for (const text of Object.values(DESKTOP_ONLY)) expect(text).toMatch(/ only available in the desktop app$/);
    expect(core.received.length).toBe(before);
  });
});

describe("shell commands in the shell", () => {
  test("go to the shell by name with their argument keys; the shell's error text passes unchanged", async () => {
    const invoke = vi.fn(async (command: string, args?: Record<string, unknown>) => {
      if (command === "switch_to_simple_ui") throw "failed to record frontendPath";
      return { command, args };
    });
    vi.stubGlobal("__VELKORA__", { invoke, listen: vi.fn(), os: {} });
    try {
      await api.selectScreenRegion({ displayIndex: 1 });
      await api.resolveExtensionPageUrl("ext", "page/index.html");
      await api.setAppConfig({
        windowCloseBehavior: "ask",
        launchOnStartup: false,
        unpinnedExtensionPageIds: [],
        localePreference: "",
        favoriteEffectIds: [],
      });
      await expect(api.switchToSimpleUI()).rejects.toThrow(/^failed to record frontendPath$/);
      expect(invoke.mock.calls.map(([command, args]) => [command, args])).toEqual([
        ["select_screen_region", { displayIndex: 1, displayWidth: null, displayHeight: null }],
        ["resolve_extension_page_url", { extId: "ext", pagePath: "page/index.html" }],
        ["set_app_config", { config: expect.objectContaining({ windowCloseBehavior: "ask" }) }],
        ["switch_to_simple_ui", {}],
      ]);
    } finally {
      vi.stubGlobal("__VELKORA__", undefined);
    }
  });
});

describe("external addresses", () => {
  test.each([
    ["example.com/path", "https://example.com/path"],
    ["  //example.com/x  ", "https://example.com/x"],
    ["HTTP://Example.com", "http://example.com/"],
    ["https://example.com/a?b=c", "https://example.com/a?b=c"],
  ])("%s opens %s", (text, want) => {
    expect(normalizeExternalUrl(text)).toBe(want);
  });

  test.each([
    ["   ", "URL is required"],
    ["mailto:someone@example.com", "Unsupported URL protocol: mailto:"],
    ["javascript:alert(1)", "Unsupported URL protocol: javascript:"],
    ["file:///etc/passwd", "Unsupported URL protocol: file:"],
  ])("%s fails with %s", (text, want) => {
    expect(() => normalizeExternalUrl(text)).toThrow(want);
  });
});

describe("log records", () => {
  test("an error in the fields and the attached one are serialised with name, message, stack and cause", () => {
    const cause = new TypeError("socket gone");
    const error = new Error("refresh failed", { cause });
    const record = JSON.parse(formatLogRecord("devices.refresh_failed", { port: "COM3", inner: error, big: 12n }, error)) as {
      ctx: Record<string, unknown>;
      err: Record<string, unknown>;
    };
    expect(Object.keys(record.ctx)).toEqual(["sessionId", "port", "inner", "big"]);
    expect(record.ctx.big).toBe("12");
    for (const serialised of [record.err, record.ctx.inner as Record<string, unknown>]) {
      expect(serialised).toMatchObject({ name: "Error", message: "refresh failed", cause: { name: "TypeError", message: "socket gone" } });
      expect(typeof serialised.stack).toBe("string");
    }
  });

  test("a plain value as the error is written unchanged, and a record that cannot be serialised says so", () => {
    expect(JSON.parse(formatLogRecord("x", undefined, "text"))).toEqual({ msg: "x", ctx: { sessionId }, err: "text" });
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    const hostile = { toJSON() { throw new Error("no"); } };
    expect(() => JSON.parse(formatLogRecord("y", { cyclic, hostile }))).not.toThrow();
    const poisoned = { get value(): never { throw new Error("getter"); } };
    expect(formatLogRecord("z", { poisoned })).toBe('{"msg":"Failed to serialize log payload"}');
  });
});
