// @vitest-environment happy-dom
// The device store against a stand-in core over a real WebSocket: loaded at start, replaced by
// pushed lists, and loaded again when a lost connection is made again (a core that comes back
// announces nothing about the devices it already has).
import { FakeCore, startPageCore, stopPageCore } from "@velkora/web-core/test/fakeCore";
import { renderHook, waitFor } from "@testing-library/react";
import { afterAll, beforeAll, expect, test } from "vitest";
import type { DeviceDto } from "../api/types";
import { useDeviceStore } from "./deviceStore";

let core: FakeCore;

beforeAll(async () => {
  core = await startPageCore();
});

afterAll(async () => {
  await stopPageCore(core);
});

const listed = (port: string) => ({ port }) as unknown as DeviceDto;
const loads = () => core.received.filter((request) => request.method === "get_devices");

test("the list is loaded, replaced by pushed lists, and loaded again once the core is back", async () => {
  const hook = renderHook(() => useDeviceStore());
  await core.until(() => loads().length === 1, "the first load");
  core.reply(loads()[0]!.id, [listed("A")]);
  await waitFor(() => expect(hook.result.current.devices.map((device) => device.port)).toEqual(["A"]));
  core.push("devices-changed", [listed("A"), listed("B")]);
  await waitFor(() => expect(hook.result.current.devices.map((device) => device.port)).toEqual(["A", "B"]));

  const connections = core.connections.length;
  core.latest.terminate();
  await core.until(() => core.connections.length > connections, "the page to reconnect");
  await core.until(() => loads().length === 2, "the load after reconnecting");
  core.reply(loads()[1]!.id, [listed("C")]);
  await waitFor(() => expect(hook.result.current.devices.map((device) => device.port)).toEqual(["C"]));
  expect(loads()).toHaveLength(2);
  hook.unmount();
}, 10_000);
