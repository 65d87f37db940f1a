// @vitest-environment happy-dom
// A core that is not there yet when the page starts: the page's first attempt fails, and once the
// core answers on its port the device list, the effect catalogue and the core's events reach the
// page without a reload, each list loaded once.
import { renderHook, waitFor } from "@testing-library/react";
import { FakeCore } from "@velkora/web-core/test/fakeCore";
import { afterAll, expect, test, vi } from "vitest";
import { WebSocket } from "ws";
import { coreClient } from "../api/client";
import type { DeviceDto, EffectDto } from "../api/types";
import { useDeviceStore, useEffectCatalogue } from "./deviceStore";

let core: FakeCore | null = null;

afterAll(async () => {
  vi.unstubAllGlobals();
  await core?.stop();
});

test("a core that starts after the page fills the device list and the modes once it is reached", async () => {
  // A port on which nothing listens yet.
  const reserved = await FakeCore.start();
  const url = reserved.url;
  const port = Number(new URL(url).port);
  await reserved.stop();
  vi.stubGlobal("WebSocket", WebSocket);
  vi.stubGlobal("location", { search: `?ws=${url}` });

  const states: string[] = [];
  coreClient().onConnectionStateChange((state) => states.push(state.state));
  const hook = renderHook(() => ({ store: useDeviceStore(), effects: useEffectCatalogue() }));
  await waitFor(() => expect(states).toContain("disconnected"), { timeout: 5_000 });
  expect(hook.result.current.store.devices).toEqual([]);

  core = await FakeCore.start(port);
  const started = core;
  started.server.on("connection", (socket) => {
    socket.on("message", (data) => {
      const request = JSON.parse(String(data)) as { id: number; method: string };
      const answers: Record<string, unknown> = {
        get_devices: [{ port: "A" }],
        get_effects: [{ id: "rainbow", name: { raw: "Rainbow" }, params: [] }],
      };
      if (request.method in answers) started.reply(request.id, answers[request.method], socket);
    });
  });
  // The page tries again every 2 s.
  await waitFor(() => expect(hook.result.current.store.devices.map((device: DeviceDto) => device.port)).toEqual(["A"]), { timeout: 5_000 });
  await waitFor(() => expect(hook.result.current.effects.map((effect: EffectDto) => effect.id)).toEqual(["rainbow"]));

  // The listeners were registered on that connection: pushed lists arrive.
  started.push("devices-changed", [{ port: "A" }, { port: "B" }]);
  await waitFor(() => expect(hook.result.current.store.devices.map((device: DeviceDto) => device.port)).toEqual(["A", "B"]));
  const methods = started.received.map((request) => request.method);
  expect(methods.filter((method) => method === "get_devices")).toHaveLength(1);
  expect(methods.filter((method) => method === "get_effects")).toHaveLength(1);
  hook.unmount();
}, 15_000);
