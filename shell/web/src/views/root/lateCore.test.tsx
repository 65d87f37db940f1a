// @vitest-environment happy-dom
// A page that opened before its core (Browser mode started first, the core 5 s later): the root
// view's lists load and its subscriptions hear events once the core is there, and the lists load
// again after every reconnection. The page's retries run on fake timers.
import { act, renderHook } from "@testing-library/react";
import { afterAll, beforeAll, expect, test, vi } from "vitest";
import { WebSocket } from "ws";
import { getCoreRpcClient } from "../../api";
import { device, locked } from "../../test/devices";
import { FakeCore, until } from "@velkora/web-core/test/fakeCore";
import { useDevices, useEffectsList, useExtensionPageShortcuts, useLedLocks } from "./rootHooks";

let port: number;
let core: FakeCore | null = null;

beforeAll(async () => {
  const probe = await FakeCore.start();
  port = probe.port;
  await probe.stop();
  vi.stubGlobal("WebSocket", WebSocket);
  vi.stubGlobal("location", { search: `?ws=ws://127.0.0.1:${port}` });
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
});

afterAll(async () => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  await core?.stop();
});

const methods = ["get_devices", "get_effects", "get_led_locks", "get_plugins"];

/** Answers the first request of each list method the core received from `from` on. */
async function answerLists(fake: FakeCore, from: number, devices: unknown) {
  await fake.until(() => methods.every((method) => fake.received.some((r, i) => i >= from && r.method === method)), "the list loads");
  for (const request of fake.received.slice(from)) {
    if (request.method === "get_devices") fake.reply(request.id, devices);
    if (request.method === "get_effects") fake.reply(request.id, [{ id: "fx.wave", name: { raw: "Wave", byLocale: {} } }]);
    if (request.method === "get_led_locks") fake.reply(request.id, [locked("A", "o", 1)]);
    if (request.method === "get_plugins")
      fake.reply(request.id, { effects: [], controllers: [], extensions: [{ id: "ext.page", name: { raw: "Page", byLocale: {} }, enabled: true, page: { kind: "path", value: "index.html" } }] });
  }
}

test("the lists load and the subscriptions hear events once a late core is there, and load again after a reconnection", async () => {
  const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
  const hook = renderHook(() => ({
    devices: useDevices(),
    effects: useEffectsList(),
    locks: useLedLocks(),
    shortcuts: useExtensionPageShortcuts(),
  }));
  await until(() => error.mock.calls.some(([text]) => String(text).includes('"devices.init_failed"')), "the first failed load");

  core = await FakeCore.start(port);
  vi.advanceTimersByTime(2_000);
  await answerLists(core, 0, [device({ port: "A" })]);
  const ports = () => hook.result.current.devices.devices.map((entry) => entry.port).join();
  await until(() => ports() === "A" && hook.result.current.shortcuts.hasLoadedShortcuts && hook.result.current.locks.length === 1, "the lists");
  expect(hook.result.current.effects.effects.map((effect) => effect.id)).toEqual(["fx.wave"]);
  expect(hook.result.current.locks).toEqual([locked("A", "o", 1)]);
  expect(hook.result.current.devices.selectedScope).toEqual({ port: "A" });
  // Each list was asked for once on this connection.
  expect(core.received.map((request) => request.method).sort()).toEqual([...methods].sort());

  await act(async () => {
    core!.push("devices-changed", [device({ port: "A" }), device({ port: "B" })]);
    core!.push("led-locks-changed", { affectedPorts: ["A"], locks: [] });
    await core!.roundTrip(getCoreRpcClient());
  });
  expect(hook.result.current.devices.devices.map((entry) => entry.port)).toEqual(["A", "B"]);
  expect(hook.result.current.locks).toEqual([]);

  const before = core.received.length;
  core.latest.terminate();
  await until(() => getCoreRpcClient().getConnectionState().state === "disconnected", "the loss");
  vi.advanceTimersByTime(2_000);
  await answerLists(core, before, [device({ port: "C" })]);
  await until(() => ports() === "C" && hook.result.current.locks.length === 1, "the lists after the reconnection");
  expect(hook.result.current.locks).toEqual([locked("A", "o", 1)]);
  hook.unmount();
});
