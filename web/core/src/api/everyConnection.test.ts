// Loads and listeners of a page that opened before its core: nothing reaches them until the core
// is there, then the first "connected" loads the list and registers the listener, and every later
// "connected" loads it again.
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { WebSocket } from "ws";
import { FakeCore, until } from "../test/fakeCore";
import { CoreRpcClient, type SocketLike } from "./client";
import { listenOnEveryConnection, loadOnEveryConnection } from "./everyConnection";

let port: number;
let core: FakeCore | null;
let client: CoreRpcClient;
const stops: (() => void)[] = [];

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  // A port where no core listens yet.
  const probe = await FakeCore.start();
  port = probe.port;
  await probe.stop();
  core = null;
  client = new CoreRpcClient({
    resolveUrl: async () => `ws://127.0.0.1:${port}`,
    openSocket: (url) => new WebSocket(url) as unknown as SocketLike,
  });
});

afterEach(async () => {
  for (const stop of stops.splice(0)) stop();
  await core?.stop();
  vi.clearAllTimers();
  vi.useRealTimers();
});

/** The core comes up on the page's port; the page's next retry finds it. */
async function coreArrives(): Promise<FakeCore> {
  core = await FakeCore.start(port);
  vi.advanceTimersByTime(2_000);
  await until(() => client.getConnectionState().state === "connected", "the connection");
  return core;
}

test("a list loaded before its core loads at the first connection, once, and again after every reconnection", async () => {
  const lists: unknown[] = [];
  const failures: unknown[] = [];
  const load = () => client.call("get_devices").then((list) => lists.push(list), (error: unknown) => failures.push(error));
  stops.push(loadOnEveryConnection(client, load));
  await until(() => failures.length === 1, "the first load's failure");
  expect(String(failures[0])).toMatch(/WebSocket connection failed/);

  const fake = await coreArrives();
  const first = await fake.request(0);
  fake.reply(first.id, ["A"]);
  await until(() => lists.length === 1, "the list");
  expect(lists).toEqual([["A"]]);

  fake.latest.terminate();
  await until(() => client.getConnectionState().state === "disconnected", "the loss");
  vi.advanceTimersByTime(2_000);
  const again = await fake.request(1);
  fake.reply(again.id, ["A", "B"]);
  await until(() => lists.length === 2, "the list after the reconnection");
  expect(fake.received.map((request) => request.method)).toEqual(["get_devices", "get_devices"]);
});

test("a load that waits for the connection is not started twice by its arrival", async () => {
  core = await FakeCore.start(port);
  const lists: unknown[] = [];
  stops.push(loadOnEveryConnection(client, () => client.call("get_effects").then((list) => lists.push(list))));
  const request = await core.request(0);
  core.reply(request.id, []);
  await until(() => lists.length === 1, "the list");
  await core.roundTrip(client);
  expect(core.received.map((entry) => entry.method)).toEqual(["get_effects"]);
});

test("a listener whose registration failed is registered at the next connection; after the end it hears nothing", async () => {
  const heard: unknown[] = [];
  const failures: unknown[] = [];
  const followed = listenOnEveryConnection(client, "devices-changed", (data) => heard.push(data), (error) => failures.push(error));
  await until(() => failures.length === 1, "the failed registration");
  expect(followed.subscribed()).toBe(false);

  const fake = await coreArrives();
  await until(() => followed.subscribed(), "the registration");
  fake.push("devices-changed", [{ port: "A" }]);
  await fake.roundTrip(client);
  expect(heard).toEqual([[{ port: "A" }]]);

  followed.end();
  fake.push("devices-changed", []);
  await fake.roundTrip(client);
  expect(heard).toHaveLength(1);
  expect(failures).toHaveLength(1);
});
