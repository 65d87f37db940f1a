import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { WebSocket } from "ws";
import { FakeCore, until } from "../test/fakeCore";
import {
  BROWSER_MODE_WS_LOOPBACK_ONLY,
  BROWSER_MODE_WS_REQUIRED,
  CoreRpcClient,
  browserModeCoreUrl,
  type ConnectionState,
  type SocketLike,
} from "./client";
import { SocketRelay, type RelaySocket } from "./socketRelay";
import { openCoreSocket } from "./workerSocket";

let core: FakeCore;
// What the current test's clients did (a client of an earlier test may still retry).
let openedUrls: string[];
let resolveCalls: number;
let clients: CoreRpcClient[];

function clientOf(url: () => string, open: (url: string) => SocketLike = (u) => new WebSocket(u) as unknown as SocketLike) {
  const urls = openedUrls;
  const client: CoreRpcClient = new CoreRpcClient({
    resolveUrl: async () => {
      if (clients.includes(client)) resolveCalls += 1;
      return url();
    },
    openSocket: (u) => {
      urls.push(u);
      return open(u);
    },
  });
  clients.push(client);
  return client;
}

function recordStates(client: CoreRpcClient): ConnectionState[] {
  const states: ConnectionState[] = [];
  client.onConnectionStateChange((state) => states.push(state));
  return states;
}

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  core = await FakeCore.start();
  openedUrls = [];
  resolveCalls = 0;
  clients = [];
});

afterEach(async () => {
  await core.stop();
  vi.clearAllTimers();
  vi.useRealTimers();
});

describe("requests", () => {
  test("the request text has its keys in order and params {} when none are given", async () => {
    const client = clientOf(() => core.url);
    const devices = client.call("get_devices");
    const request = await core.request(0);
    expect(request.text).toBe('{"jsonrpc":"2.0","method":"get_devices","params":{},"id":1}');
    core.reply(1, []);
    await expect(devices).resolves.toEqual([]);
  });

  test("absent params are left out and null ones sent", async () => {
    const client = clientOf(() => core.url);
    client.call("set_scope_power", { port: "COM3", outputId: undefined, off: true }).catch(() => undefined);
    client.call("set_device_nickname", { port: "COM3", nickname: null }).catch(() => undefined);
    expect((await core.request(0)).text).toBe(
      '{"jsonrpc":"2.0","method":"set_scope_power","params":{"port":"COM3","off":true},"id":1}',
    );
    expect((await core.request(1)).text).toBe(
      '{"jsonrpc":"2.0","method":"set_device_nickname","params":{"port":"COM3","nickname":null},"id":2}',
    );
  });

  test("an error reply fails the call with its message; replies complete calls in any order", async () => {
    const client = clientOf(() => core.url);
    const first = client.call("get_device", { port: "a" });
    const second = client.call("get_device", { port: "b" });
    await core.request(1);
    core.reply(2, { port: "b" });
    core.fail(1, "Device not found");
    await expect(first).rejects.toThrow(/^Device not found$/);
    await expect(second).resolves.toEqual({ port: "b" });
  });

  test("a call times out after 30 s; its late reply is dropped; ids go on across a reconnect", async () => {
    const client = clientOf(() => core.url);
    const slow = client.call("get_devices");
    await core.request(0);
    const failed = expect(slow).rejects.toThrow(/^RPC timeout: get_devices$/);
    vi.advanceTimersByTime(29_999);
    core.reply(99, "not for anyone");
    vi.advanceTimersByTime(1);
    await failed;

    const next = client.call("get_capture_fps");
    const second = await core.request(1);
    core.reply(1, "late"); // the timed-out call's reply
    core.reply(second.id, 30);
    await expect(next).resolves.toBe(30);

    core.latest.terminate();
    await until(() => client.getConnectionState().state === "disconnected", "the close");
    vi.advanceTimersByTime(2_000);
    await until(() => client.getConnectionState().state === "connected", "the reconnection");
    const after = client.call("get_capture_fps");
    const third = await core.request(2);
    core.reply(third.id, 60);
    await expect(after).resolves.toBe(60);
    expect(core.received.map((r) => r.id)).toEqual([1, 2, 3]);
  });

  test("a call of its own time limit waits longer; a late answer reaches its handler once", async () => {
    const client = clientOf(() => core.url);
    const late: unknown[] = [];
    const slow = client.call("import_plugin_package", { fileName: "a.velplugin", data: "" }, {
      timeoutMs: 120_000,
      onLateResult: (result) => late.push(result),
    });
    const request = await core.request(0);
    vi.advanceTimersByTime(30_000);
    const other = client.call("get_capture_fps");
    const second = await core.request(1);
    core.reply(second.id, 30);
    await expect(other).resolves.toBe(30);
    const failed = expect(slow).rejects.toThrow(/^RPC timeout: import_plugin_package$/);
    vi.advanceTimersByTime(90_000);
    await failed;
    core.reply(request.id, { sessionId: "orphan" });
    core.reply(request.id, { sessionId: "again" });
    await until(() => late.length > 0, "the late answer");
    const third = client.call("get_capture_fps");
    core.reply((await core.request(2)).id, 60);
    await expect(third).resolves.toBe(60);
    expect(late).toEqual([{ sessionId: "orphan" }]);
  });

  test("closing the core fails three pending calls and reconnects 2 s later at the same address", async () => {
    const client = clientOf(() => core.url);
    const states = recordStates(client);
    const calls = [client.call("get_devices"), client.call("get_effects"), client.call("get_plugins")];
    await core.request(2);
    const failures = calls.map((call) => expect(call).rejects.toThrow(/^WebSocket closed$/));
    core.latest.terminate();
    await Promise.all(failures);
    expect(states.at(-1)).toEqual({ state: "disconnected", url: core.url });

    vi.advanceTimersByTime(1_999);
    await new Promise((resolve) => setImmediate(resolve));
    expect(core.connections).toHaveLength(1);
    vi.advanceTimersByTime(1);
    await until(() => core.connections.length === 2, "the second connection");
    await until(() => client.getConnectionState().state === "connected", "connected");
    const url = core.url;
    expect(states).toEqual([
      { state: "connecting", url: null },
      { state: "connecting", url },
      { state: "connected", url },
      { state: "disconnected", url },
      { state: "connecting", url },
      { state: "connected", url },
    ]);
    expect(openedUrls).toEqual([core.url, core.url]);
    expect(resolveCalls).toBe(1);
  });

  test("an address that cannot be learned is asked for again every 2 s when asked to, its failure in the state until learned", async () => {
    let answers = ["core not found at /opt/velkora/VelkoraCore", "Timed out waiting for core handshake (CORE_PORT) after 8000ms"];
    const client = new CoreRpcClient({
      resolveUrl: async () => {
        const failure = answers.shift();
        if (failure !== undefined) throw failure;
        return core.url;
      },
      openSocket: (url) => new WebSocket(url) as unknown as SocketLike,
      retryFailedResolve: true,
    });
    clients.push(client);
    const states = recordStates(client);
    await expect(client.call("get_devices")).rejects.toThrow(/^core not found at \/opt\/velkora\/VelkoraCore$/);
    vi.advanceTimersByTime(2_000);
    await until(() => answers.length === 0 && client.getConnectionState().state === "disconnected", "the second answer");
    vi.advanceTimersByTime(2_000);
    await until(() => client.getConnectionState().state === "connected", "the third answer");
    const first = "core not found at /opt/velkora/VelkoraCore";
    const second = "Timed out waiting for core handshake (CORE_PORT) after 8000ms";
    expect(states).toEqual([
      { state: "connecting", url: null },
      { state: "disconnected", url: null, error: first },
      { state: "connecting", url: null, error: first },
      { state: "disconnected", url: null, error: second },
      { state: "connecting", url: null, error: second },
      { state: "connecting", url: core.url },
      { state: "connected", url: core.url },
    ]);
    answers = [];
  });

  test("concurrent callers share one connection attempt", async () => {
    const client = clientOf(() => core.url);
    client.call("get_devices").catch(() => undefined);
    client.call("get_effects").catch(() => undefined);
    client.listen("devices-changed", () => undefined).catch(() => undefined);
    await core.request(1);
    expect(openedUrls).toHaveLength(1);
    expect(core.connections).toHaveLength(1);
  });
});

describe("events", () => {
  test("a listener gets the data of its event only; malformed texts and empty names are ignored", async () => {
    const client = clientOf(() => core.url);
    const seen: unknown[] = [];
    await client.listen("devices-changed", (data) => seen.push(data));
    core.latest.send("not json");
    core.latest.send(JSON.stringify({ method: "event", params: { event: "", data: 1 } }));
    core.push("plugins-changed", null);
    core.push("devices-changed", [{ port: "COM1" }]);
    await until(() => seen.length === 1, "the event");
    expect(seen).toEqual([[{ port: "COM1" }]]);
  });

  test("LED frames reach the frame receivers as port and text, parsed only when a listener of the event wants them", async () => {
    const client = clientOf(() => core.url);
    const frames: [string, string][] = [];
    await client.listenLedFrames((port, text) => frames.push([port, text]));
    const parse = vi.spyOn(JSON, "parse");
    const frameText = (port: string) =>
      JSON.stringify({ jsonrpc: "2.0", method: "event", params: { data: { colors: [{ r: 1, g: 2, b: 3 }], port }, event: "device-led-update" } });
    core.latest.send(frameText("usb:1"));
    await until(() => frames.length === 1, "the first frame");
    expect(frames[0]).toEqual(["usb:1", frameText("usb:1")]);
    expect(parse).not.toHaveBeenCalled();
    parse.mockRestore();

    const parsed: unknown[] = [];
    await client.listen("device-led-update", (data) => parsed.push(data));
    core.latest.send(frameText("usb:2"));
    await until(() => parsed.length === 1 && frames.length === 2, "the second frame");
    expect(parsed).toEqual([{ colors: [{ r: 1, g: 2, b: 3 }], port: "usb:2" }]);
    expect(frames[1]![0]).toBe("usb:2");
  });

  test("the same handler registered twice hears each event once, and its first removal removes it", async () => {
    const client = clientOf(() => core.url);
    const heard: unknown[] = [];
    const handler = (data: unknown) => heard.push(data);
    const other: unknown[] = [];
    const removeFirst = await client.listen("plugins-changed", handler);
    await client.listen("plugins-changed", handler);
    await client.listen("plugins-changed", (data) => other.push(data));
    core.push("plugins-changed", 1);
    await until(() => other.length === 1, "the first event");
    expect(heard).toEqual([1]);
    removeFirst();
    core.push("plugins-changed", 2);
    await until(() => other.length === 2, "the second event");
    expect(heard).toEqual([1]);
  });

  test("a listen whose connection fails removes its handler; later events do not reach it", async () => {
    let attempts = 0;
    // The first attempt goes to a port where nothing listens.
    const client = clientOf(
      () => core.url,
      (url) => new WebSocket(attempts++ === 0 ? "ws://127.0.0.1:1" : url) as unknown as SocketLike,
    );
    const lost: unknown[] = [];
    await expect(client.listen("plugins-changed", (data) => lost.push(data))).rejects.toThrow(
      /^WebSocket connection failed$/,
    );
    vi.advanceTimersByTime(2_000);
    await until(() => client.getConnectionState().state === "connected", "the retry");
    const kept: unknown[] = [];
    await client.listen("plugins-changed", (data) => kept.push(data));
    core.push("plugins-changed", null);
    await until(() => kept.length === 1, "the event");
    expect(lost).toEqual([]);
  });

  test("handlers stay registered across a reconnection", async () => {
    const client = clientOf(() => core.url);
    const heard: unknown[] = [];
    await client.listen("startup-status-changed", (data) => heard.push(data));
    core.latest.terminate();
    await until(() => client.getConnectionState().state === "disconnected", "the close");
    vi.advanceTimersByTime(2_000);
    await until(() => core.connections.length === 2 && client.getConnectionState().state === "connected", "reconnect");
    core.push("startup-status-changed", { plugins: { state: "complete" } });
    await until(() => heard.length === 1, "the event");
  });
});

// A worker that runs the socket worker's relay on this thread; it records the frame requests.
const frameRequests: unknown[][] = [];
class InProcessWorker {
  onmessage: ((event: { data: unknown }) => void) | null = null;
  onerror: ((event: unknown) => void) | null = null;
  private readonly requests: unknown[] = [];
  private time = 0;
  private readonly relay = new SocketRelay({
    post: (message) => this.onmessage?.({ data: message }),
    openSocket: (url) => new WebSocket(url) as unknown as RelaySocket,
    // Every frame comes long after the one before: the throttle holds none back here.
    clock: { now: () => (this.time += 1000), setTimeout: () => null, clearTimeout: () => undefined },
  });

  constructor() {
    frameRequests.push(this.requests);
  }

  postMessage(message: { type: string; ports?: unknown }): void {
    if (message.type === "frames") this.requests.push(message.ports);
    queueMicrotask(() => this.relay.handle(message));
  }

  terminate(): void {}
}

describe("sockets that filter frames", () => {
  test("each socket is told the union of the ports every owner wants, or every frame while the event has a listener", async () => {
    vi.stubGlobal("Worker", InProcessWorker);
    frameRequests.length = 0;
    try {
      const client = clientOf(() => core.url, openCoreSocket);
      const frames: string[] = [];
      const markers: unknown[] = [];
      const owner = {};
      const other = {};
      client.wantLedFramePorts(owner, ["usb:1"]);
      await client.listenLedFrames((port) => frames.push(port));
      await client.listen("plugins-changed", (data) => markers.push(data));
      client.wantLedFramePorts(other, ["usb:2", "usb:1"]);
      expect(client.wantedLedFrames()).toEqual(["usb:1", "usb:2"]);
      const round = async (marker: number) => {
        const start = frames.length;
        for (const port of ["usb:1", "usb:2", "usb:3"]) {
          core.latest.send(
            `{"jsonrpc":"2.0","method":"event","params":{"data":{"colors":[],"port":"${port}"},"event":"device-led-update"}}`,
          );
        }
        core.push("plugins-changed", marker);
        await until(() => markers.includes(marker), `round ${marker}`);
        return frames.slice(start);
      };
      await until(() => frameRequests[0]?.length === 2, "the second request");
      expect(await round(1)).toEqual(["usb:1", "usb:2"]);

      core.latest.terminate();
      await until(() => client.getConnectionState().state === "disconnected", "the close");
      vi.advanceTimersByTime(2_000);
      await until(() => core.connections.length === 2 && client.getConnectionState().state === "connected", "reconnect");
      expect(await round(2)).toEqual(["usb:1", "usb:2"]);

      client.wantLedFramePorts(other, []);
      expect(await round(3)).toEqual(["usb:1"]);
      const remove = await client.listen("device-led-update", () => undefined);
      expect(await round(4)).toEqual(["usb:1", "usb:2", "usb:3"]);
      remove();
      client.wantLedFramePorts(owner, ["usb:1"]);
      expect(await round(5)).toEqual(["usb:1"]);
      expect(frameRequests).toEqual([
        [["usb:1"], ["usb:1", "usb:2"]],
        [["usb:1", "usb:2"], ["usb:1"], "all", ["usb:1"]],
      ]);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

describe("Browser mode", () => {
  test("without ?ws= every call and listen fails with the Browser-mode text, opens no socket and sets no timer", async () => {
    const client = clientOf(() => browserModeCoreUrl(""));
    const states = recordStates(client);
    await expect(client.call("get_devices")).rejects.toThrow(BROWSER_MODE_WS_REQUIRED);
    await expect(client.listen("devices-changed", () => undefined)).rejects.toThrow(BROWSER_MODE_WS_REQUIRED);
    expect(openedUrls).toEqual([]);
    expect(vi.getTimerCount()).toBe(0);
    expect(resolveCalls).toBe(2); // an unresolved address is asked for again, by the next call only
    const error = BROWSER_MODE_WS_REQUIRED;
    expect(states).toEqual([
      { state: "connecting", url: null },
      { state: "disconnected", url: null, error },
      { state: "connecting", url: null, error },
      { state: "disconnected", url: null, error },
    ]);
  });

  test.each([
    ["?ws=ws://127.0.0.1:4000", "ws://127.0.0.1:4000"],
    ["?ws=ws://localhost:4000", "ws://localhost:4000"],
    ["?ws=ws://[::1]:4000", "ws://[::1]:4000"],
    ["?ws=", BROWSER_MODE_WS_REQUIRED],
    ["?other=1", BROWSER_MODE_WS_REQUIRED],
    ["?ws=wss://127.0.0.1:4000", BROWSER_MODE_WS_LOOPBACK_ONLY],
    ["?ws=ws://192.168.1.5:4000", BROWSER_MODE_WS_LOOPBACK_ONLY],
    ["?ws=ws://127.0.0.1.evil.example:4000", BROWSER_MODE_WS_LOOPBACK_ONLY],
    ["?ws=ws://user@127.0.0.1:4000", BROWSER_MODE_WS_LOOPBACK_ONLY],
    ["?ws=http://127.0.0.1:4000", BROWSER_MODE_WS_LOOPBACK_ONLY],
    ["?ws=not a url", BROWSER_MODE_WS_LOOPBACK_ONLY],
  ])("the page query %s gives %s", (search, want) => {
    const run = () => browserModeCoreUrl(search);
    if (want.startsWith("ws://")) expect(run()).toBe(want);
    else expect(run).toThrow(want);
  });
});
