import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { WebSocket } from "ws";
import { FakeCore, until } from "@velkora/web-core/test/fakeCore";
import { CoreRpcClient, type SocketLike } from "@velkora/web-core/api/client";
import { subscribePluginsChanged } from "./pluginsChanged";

let core: FakeCore;
let client: CoreRpcClient;

beforeEach(async () => {
  core = await FakeCore.start();
  client = new CoreRpcClient({
    resolveUrl: async () => core.url,
    openSocket: (url) => new WebSocket(url) as unknown as SocketLike,
  });
});

afterEach(async () => {
  await core.stop();
});

test("the callback runs on every event while subscribed, and not after the end", async () => {
  const calls: number[] = [];
  const marker: unknown[] = [];
  const end = subscribePluginsChanged(() => calls.push(calls.length), client);
  await until(() => client.getConnectionState().state === "connected", "the connection");
  await client.listen("plugins-changed", (data) => marker.push(data));
  core.push("plugins-changed", null);
  core.push("plugins-changed", null);
  await until(() => marker.length === 2, "two events");
  expect(calls).toHaveLength(2);
  end();
  core.push("plugins-changed", null);
  await until(() => marker.length === 3, "the third event");
  expect(calls).toHaveLength(2);
});

test("a subscription ended before it completed never calls back", async () => {
  const calls: number[] = [];
  const marker: unknown[] = [];
  const end = subscribePluginsChanged(() => calls.push(1), client);
  end(); // the view went while the connection was still being made
  await client.listen("plugins-changed", (data) => marker.push(data));
  core.push("plugins-changed", null);
  await until(() => marker.length === 1, "the event");
  expect(calls).toEqual([]);
});

test("a subscription made before the core is there is logged once and made again once it is", async () => {
  const { port, url } = core;
  await core.stop();
  const late = new CoreRpcClient({ resolveUrl: async () => url, openSocket: (u) => new WebSocket(u) as unknown as SocketLike });
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  const written: string[] = [];
  vi.spyOn(console, "error").mockImplementation((text: unknown) => void written.push(String(text)));
  const calls: number[] = [];
  const end = subscribePluginsChanged(() => calls.push(1), late);
  try {
    await until(() => written.length === 1, "the log entry");
    const record = JSON.parse(written[0] as string) as { msg: string; err: { message: string } };
    expect(record.msg).toBe("plugins.changed_listen_failed");
    expect(record.err.message).toBe("WebSocket connection failed");

    core = await FakeCore.start(port);
    vi.advanceTimersByTime(2_000);
    await until(() => late.getConnectionState().state === "connected", "the connection");
    await core.roundTrip(late);
    core.push("plugins-changed", null);
    await core.roundTrip(late);
    expect(calls).toEqual([1]);
    expect(written).toHaveLength(1);
  } finally {
    end();
    vi.useRealTimers();
  }
});
