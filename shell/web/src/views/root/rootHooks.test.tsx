// @vitest-environment happy-dom
// The root view's list hooks against a stand-in core over a real WebSocket whose answers the
// test releases in any order: only the newest load is taken, pushed lists win over older loads,
// and nothing is taken or reported once the view has gone.
import { act, renderHook, waitFor } from "@testing-library/react";
import { afterAll, beforeAll, describe, expect, test, vi } from "vitest";
import { getCoreRpcClient, logger } from "../../api";
import { device, locked } from "../../test/devices";
import { FakeCore, startPageCore, stopPageCore } from "@velkora/web-core/test/fakeCore";
import { useDevices, useLedLocks } from "./rootHooks";

let core: FakeCore;

beforeAll(async () => {
  core = await startPageCore();
});

afterAll(async () => {
  await stopPageCore(core);
});

/** The next request of `method` the core receives after `from` requests. */
async function next(method: string) {
  await core.until(() => core.received.some((request, index) => index >= seen && request.method === method), method);
  const index = core.received.findIndex((request, at) => at >= seen && request.method === method);
  seen = index + 1;
  return core.received[index] as (typeof core.received)[number];
}
let seen = 0;

const A = device({ port: "A" });
const B = device({ port: "B", outputs: [{ id: "o1" }, { id: "o2" }] });
const C = device({ port: "C" });

describe("the device list", () => {
  test("a slow first load answered after a newer one is dropped", async () => {
    const hook = renderHook(() => useDevices());
    const first = await next("get_devices");
    let refreshed!: Promise<void>;
    act(() => {
      refreshed = hook.result.current.refreshDevices();
    });
    const second = await next("get_devices");
    await act(async () => {
      core.reply(second.id, [B, A]);
      await refreshed;
    });
    expect(hook.result.current.devices.map((entry) => entry.port)).toEqual(["B", "A"]);
    expect(hook.result.current.selectedScope).toEqual({ port: "B" });

    await act(async () => {
      core.reply(first.id, [A]);
      await core.roundTrip(getCoreRpcClient());
    });
    expect(hook.result.current.devices.map((entry) => entry.port)).toEqual(["B", "A"]);
    hook.unmount();
  });

  test("a pushed list is taken, and the load answered after it overwrites it by the same rule", async () => {
    const hook = renderHook(() => useDevices());
    const load = await next("get_devices");
    core.push("devices-changed", [A, B]);
    await waitFor(() => expect(hook.result.current.devices.length === 2).toBe(true));
    act(() => hook.result.current.selectScope({ port: "B", outputId: "o2" }));
    expect(hook.result.current.selectedScope).toEqual({ port: "B", outputId: "o2" });

    core.reply(load.id, [B, C]);
    await waitFor(() => expect(hook.result.current.devices.map((entry) => entry.port)).toEqual(["B", "C"]));
    expect(hook.result.current.selectedScope).toEqual({ port: "B", outputId: "o2" });

    // The selected device disappears: the first device of the new list is selected.
    core.push("devices-changed", [C, A]);
    await waitFor(() => expect(hook.result.current.devices[0]?.port === "C").toBe(true));
    expect(hook.result.current.selectedScope).toEqual({ port: "C" });
    core.push("devices-changed", []);
    await waitFor(() => expect(hook.result.current.devices.length === 0).toBe(true));
    expect(hook.result.current.selectedScope).toBeNull();
    hook.unmount();
  });

  test("refreshing one device that is not listed changes nothing", async () => {
    const hook = renderHook(() => useDevices());
    const load = await next("get_devices");
    core.reply(load.id, [A]);
    await waitFor(() => expect(hook.result.current.devices.length === 1).toBe(true));
    let refreshed!: Promise<void>;
    act(() => {
      refreshed = hook.result.current.refreshDevice("Z");
    });
    const single = await next("get_device");
    await act(async () => {
      core.reply(single.id, device({ port: "Z" }));
      await refreshed;
    });
    expect(hook.result.current.devices.map((entry) => entry.port)).toEqual(["A"]);
    expect(hook.result.current.selectedScope).toEqual({ port: "A" });
    hook.unmount();
  });

  test("answers after the view went are neither taken nor reported", async () => {
    const error = vi.spyOn(logger, "error");
    const hook = renderHook(() => useDevices());
    const load = await next("get_devices");
    let refreshed!: Promise<void>;
    act(() => {
      refreshed = hook.result.current.refreshDevices();
    });
    const refresh = await next("get_devices");
    hook.unmount();
    core.reply(load.id, [A]);
    core.fail(refresh.id, "gone");
    await refreshed;
    expect(error.mock.calls.map(([message]) => message)).not.toContain("devices.refresh_failed");
  });
});

describe("the lock list", () => {
  test("a lock event replaces the affected ports' locks of the loaded list", async () => {
    const hook = renderHook(() => useLedLocks());
    const load = await next("get_led_locks");
    core.reply(load.id, [locked("A", "o", 1), locked("B", "o", 2)]);
    await waitFor(() => expect(hook.result.current.length === 2).toBe(true));
    core.push("led-locks-changed", { affectedPorts: ["A", "B"], locks: [locked("B", "x", 3)] });
    await waitFor(() => expect(hook.result.current.length === 1).toBe(true));
    expect(hook.result.current).toEqual([locked("B", "x", 3)]);
    hook.unmount();
  });
});

describe("after a lost connection", () => {
  test("the list is loaded again once the core is back, and not while it is away", async () => {
    const hook = renderHook(() => useDevices());
    const load = await next("get_devices");
    core.reply(load.id, [A]);
    await waitFor(() => expect(hook.result.current.devices.map((entry) => entry.port)).toEqual(["A"]));
    const before = core.connections.length;
    // The core goes and comes back (2 s later the page reconnects) with other devices, which it
    // does not announce: only a new load shows them.
    core.latest.terminate();
    await core.until(() => core.connections.length > before, "the page to reconnect");
    const reload = await next("get_devices");
    core.reply(reload.id, [B, C]);
    await waitFor(() => expect(hook.result.current.devices.map((entry) => entry.port)).toEqual(["B", "C"]));
    expect(core.received.filter((request, index) => index >= seen && request.method === "get_devices")).toEqual([]);
    hook.unmount();
  }, 10_000);
});
