import { FakeCore, until } from "@velkora/web-core/test/fakeCore";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { WebSocket } from "ws";
import {
  BROWSER_MODE_WS_REQUIRED,
  RECONNECT_DELAY_MS,
  REQUEST_TIMEOUT_MS,
  type ConnectionState,
  type SocketLike,
  createCoreClient,
} from "./client";
import type { CoreRpcClient } from "@velkora/web-core/api/client";

let core: FakeCore;
let opened: string[];

function clientOf(resolveUrl: () => Promise<string> = async () => core.url) {
  const urls = opened;
  return createCoreClient({
    resolveUrl,
    openSocket: (url) => {
      urls.push(url);
      return new WebSocket(url) as unknown as SocketLike;
    },
  });
}

function recordStates(client: CoreRpcClient): ConnectionState["state"][] {
  const states: ConnectionState["state"][] = [];
  client.onConnectionStateChange((state) => states.push(state.state));
  return states;
}

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  core = await FakeCore.start();
  opened = [];
});

afterEach(async () => {
  await core.stop();
  vi.clearAllTimers();
  vi.useRealTimers();
});

describe("requests", () => {
  test("ids start at 1, params default to {} and keep null members, and two calls share one connection", async () => {
    const client = clientOf();
    const first = client.call("get_devices");
    const second = client.call("set_device_nickname", { port: "p", nickname: null, skipped: undefined });
    const a = await core.request(0);
    const b = await core.request(1);
    expect(a.text).toBe('{"jsonrpc":"2.0","method":"get_devices","params":{},"id":1}');
    expect(b.text).toBe('{"jsonrpc":"2.0","method":"set_device_nickname","params":{"port":"p","nickname":null},"id":2}');
    expect(opened).toHaveLength(1);
    // Replies in any order, matched by id; an error reply fails with the core's message.
    core.fail(2, "Device not found");
    core.reply(1, []);
    await expect(first).resolves.toEqual([]);
    await expect(second).rejects.toThrow("Device not found");
  });

  test("a call not answered in 30 s fails with the method's name, and the late reply is dropped", async () => {
    const client = clientOf();
    const call = client.call("scan_devices");
    const failure = expect(call).rejects.toThrow("RPC timeout: scan_devices");
    await core.request(0);
    vi.advanceTimersByTime(REQUEST_TIMEOUT_MS);
    await failure;
    const events: unknown[] = [];
    await client.listen("devices-changed", (data) => events.push(data));
    // The late reply reaches nobody, also not an event listener.
    core.latest.send('{"jsonrpc":"2.0","id":1,"result":null,"method":"event","params":{"event":"devices-changed","data":1}}');
    core.push("devices-changed", [2]);
    await until(() => events.length === 1);
    expect(events).toEqual([[2]]);
  });

  test("ids keep rising across a reconnect and listeners keep working without registering anew", async () => {
    const client = clientOf();
    const states = recordStates(client);
    const events: unknown[] = [];
    await client.listen("devices-changed", (data) => events.push(data));
    const pending = client.call("get_devices");
    await core.request(0);
    const closed = expect(pending).rejects.toThrow("WebSocket closed");
    core.latest.terminate();
    await closed;
    await until(() => states.at(-1) === "disconnected");
    vi.advanceTimersByTime(RECONNECT_DELAY_MS);
    await until(() => states.at(-1) === "connected", "the reconnect");
    expect(states).toEqual(["connecting", "connected", "disconnected", "connecting", "connected"]);
    core.push("devices-changed", ["again"]);
    await until(() => events.length === 1);
    expect(events).toEqual([["again"]]);
    client.call("get_devices").catch(() => undefined);
    expect((await core.request(1)).id).toBe(2);
  });
});

describe("connection", () => {
  test("a core that cannot be reached is tried again every 2 s, and a listener registration then fails", async () => {
    const url = core.url;
    await core.stop();
    const client = clientOf(async () => url);
    const states = recordStates(client);
    const callback = vi.fn();
    await expect(client.listen("devices-changed", callback)).rejects.toThrow("WebSocket connection failed");
    await until(() => states.at(-1) === "disconnected");
    for (let retry = 1; retry <= 2; retry += 1) {
      vi.advanceTimersByTime(RECONNECT_DELAY_MS);
      await until(() => opened.length === retry + 1 && states.at(-1) === "disconnected", `retry ${retry}`);
    }
    expect(client.getConnectionState()).toEqual({ state: "disconnected", url });
  });

  test("without a learnable address the state stays disconnected, no socket opens and no retry follows", async () => {
    const client = clientOf(async () => {
      throw new Error(BROWSER_MODE_WS_REQUIRED);
    });
    const states = recordStates(client);
    await expect(client.call("get_devices")).rejects.toThrow(BROWSER_MODE_WS_REQUIRED);
    await expect(client.listen("devices-changed", () => undefined)).rejects.toThrow(BROWSER_MODE_WS_REQUIRED);
    vi.advanceTimersByTime(10 * RECONNECT_DELAY_MS);
    expect(states).toEqual([]);
    expect(opened).toEqual([]);
    expect(client.getConnectionState()).toEqual({ state: "disconnected", url: null });
  });
});

describe("received frames", () => {
  test.each([
    ["not JSON", "{oops"],
    ["an event without a name", '{"jsonrpc":"2.0","method":"event","params":{"data":1}}'],
    ["a frame colour event", '{"jsonrpc":"2.0","method":"event","params":{"data":{"port":"p"},"event":"device-led-update"}}'],
    ["an unknown id", '{"jsonrpc":"2.0","id":99,"result":1}'],
  ])("%s changes nothing", async (_name, text) => {
    const client = clientOf();
    const seen: unknown[] = [];
    await client.listen("device-led-update", (data) => seen.push(data));
    await client.listen("devices-changed", (data) => seen.push(data));
    core.latest.send(text);
    core.push("devices-changed", "after");
    await until(() => seen.length > 0);
    expect(seen).toEqual(["after"]);
  });

  test("callbacks run in registration order, once each, and a removed one is not called", async () => {
    const client = clientOf();
    const calls: string[] = [];
    const first = (data: unknown) => calls.push(`first ${String(data)}`);
    await client.listen("notification", first);
    await client.listen("notification", first);
    const removeSecond = await client.listen("notification", (data) => calls.push(`second ${String(data)}`));
    await client.listen("notification", (data) => calls.push(`third ${String(data)}`));
    core.push("notification", 1);
    await until(() => calls.length === 3);
    removeSecond();
    core.push("notification", 2);
    await until(() => calls.length === 5);
    expect(calls).toEqual(["first 1", "second 1", "third 1", "first 2", "third 2"]);
  });
});
