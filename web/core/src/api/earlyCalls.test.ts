import { afterEach, describe, expect, test, vi } from "vitest";

afterEach(() => {
  vi.unstubAllGlobals();
  vi.resetModules();
});

const URL_OF_CORE = "ws://127.0.0.1:7";
const answer = (method: string, result: unknown) => JSON.stringify({ id: `early:${method}`, jsonrpc: "2.0", result });
const failure = (method: string, message: string) =>
  JSON.stringify({ error: { code: -32000, message }, id: `early:${method}`, jsonrpc: "2.0" });
const event = (name: string) => JSON.stringify({ jsonrpc: "2.0", method: "event", params: { data: [], event: name } });
const frame = '{"jsonrpc":"2.0","method":"event","params":{"data":{"colors":[[1,2,3]],"port":"p"},"event":"device-led-update"}}';

class FakeWorker {
  static made: FakeWorker[] = [];
  onmessage: ((event: { data: unknown }) => void) | null = null;
  onerror: ((event: unknown) => void) | null = null;
  posted: { type?: string; text?: string }[] = [];
  constructor() {
    FakeWorker.made.push(this);
  }
  postMessage(message: { type?: string; text?: string }) {
    this.posted.push(message);
  }
  terminate() {}
  report(data: unknown) {
    this.onmessage?.({ data });
  }
  /** The methods and ids of the requests sent on the socket. */
  sent(): { method: string; id: unknown }[] {
    return this.posted
      .filter((message) => message.type === "send")
      .map((message) => JSON.parse(message.text ?? "") as { method: string; id: unknown })
      .map(({ method, id }) => ({ method, id }));
  }
}

// The page's start as the entry makes it: the prepared worker with the early calls, its socket
// open; then the client that the interface's script makes.
async function pageWithEarlyCalls(methods: string[]) {
  FakeWorker.made = [];
  vi.stubGlobal("Worker", FakeWorker);
  const { prepareCoreSocket, openCoreSocket } = await import("./workerSocket");
  const { CoreRpcClient } = await import("./client");
  const { earlyCalls } = await import("./earlyCalls");
  const take = vi.spyOn(earlyCalls, "take");
  prepareCoreSocket(Promise.resolve(URL_OF_CORE), methods);
  await vi.waitFor(() => expect(FakeWorker.made[0]?.posted).toEqual([{ type: "open", url: URL_OF_CORE }]));
  const worker = FakeWorker.made[0]!;
  worker.report({ type: "open" });
  const client = new CoreRpcClient({ resolveUrl: async () => URL_OF_CORE, openSocket: openCoreSocket });
  // Resolves once the client's call of `method` has taken (or passed over) its early call.
  const taken = (method: string) => vi.waitFor(() => expect(take).toHaveBeenCalledWith(method, undefined));
  return { worker, client, taken };
}

// Answers the client's own (numbered) request of `method` on the worker's socket.
function answerSent(worker: FakeWorker, method: string, result: unknown) {
  const request = worker.sent().find((sent) => sent.method === method && typeof sent.id === "number");
  if (request === undefined) throw new Error(`${method} was not sent`);
  worker.report({ type: "message", data: JSON.stringify({ id: request.id, jsonrpc: "2.0", result }) });
}

describe("the page's early calls", () => {
  test("go out as the prepared socket opens, and the client's first calls take their answers", async () => {
    const { worker, client } = await pageWithEarlyCalls(["get_devices", "get_effects", "get_led_locks", "get_plugins"]);
    expect(worker.sent()).toEqual([
      { method: "get_devices", id: "early:get_devices" },
      { method: "get_effects", id: "early:get_effects" },
      { method: "get_led_locks", id: "early:get_led_locks" },
      { method: "get_plugins", id: "early:get_plugins" },
    ]);
    worker.report({ type: "message", data: answer("get_plugins", ["unfiltered"]) });
    // One answer comes before the client exists, one after its call; one is the core's error.
    worker.report({ type: "message", data: answer("get_devices", [{ port: "a" }]) });
    const effects = client.call("get_effects");
    const locks = client.call("get_led_locks", {});
    await expect(client.call("get_devices")).resolves.toEqual([{ port: "a" }]);
    worker.report({ type: "message", data: answer("get_effects", ["rainbow"]) });
    worker.report({ type: "message", data: failure("get_led_locks", "Locks unavailable") });
    await expect(effects).resolves.toEqual(["rainbow"]);
    await expect(locks).rejects.toThrow("Locks unavailable");
    expect(worker.sent()).toHaveLength(4);

    // Taken once: the next call of a method goes to the core, and so does a call with parameters.
    const again = client.call("get_devices");
    const filtered = client.call("get_plugins", { kind: "effect" });
    await vi.waitFor(() => expect(worker.sent().filter((sent) => typeof sent.id === "number")).toHaveLength(2));
    answerSent(worker, "get_devices", [{ port: "b" }]);
    answerSent(worker, "get_plugins", ["effects only"]);
    await expect(again).resolves.toEqual([{ port: "b" }]);
    await expect(filtered).resolves.toEqual(["effects only"]);
  });

  test("an event before the page's call, or the socket's end, leaves the call to the core", async () => {
    const { worker, client, taken } = await pageWithEarlyCalls(["get_devices", "get_plugins", "get_effects"]);
    worker.report({ type: "message", data: answer("get_devices", ["stale"]) });
    await client.listen("devices-changed", () => undefined);
    const plugins = client.call("get_plugins");
    await taken("get_plugins");
    // A frame changes nothing; an event drops what was not taken yet, not what was.
    worker.report({ type: "message", data: frame });
    worker.report({ type: "message", data: event("devices-changed") });
    worker.report({ type: "message", data: answer("get_plugins", ["taken"]) });
    await expect(plugins).resolves.toEqual(["taken"]);
    const devices = client.call("get_devices");
    await vi.waitFor(() => expect(worker.sent().at(-1)).toEqual({ method: "get_devices", id: 1 }));
    answerSent(worker, "get_devices", ["fresh"]);
    await expect(devices).resolves.toEqual(["fresh"]);

    // A call that waits for an early answer when the socket ends goes to the core once the client
    // is connected anew: its own request had not gone out.
    vi.resetModules();
    const second = await pageWithEarlyCalls(["get_effects"]);
    await second.client.listen("devices-changed", () => undefined);
    const effects = second.client.call("get_effects");
    await second.taken("get_effects");
    second.worker.report({ type: "close" });
    await vi.waitFor(() => expect(FakeWorker.made).toHaveLength(2));
    const next = FakeWorker.made[1]!;
    next.report({ type: "open" });
    await vi.waitFor(() => expect(next.sent().map((sent) => sent.method)).toEqual(["get_effects"]));
    answerSent(next, "get_effects", ["anew"]);
    await expect(effects).resolves.toEqual(["anew"]);
  });

  test("a socket that the client opens itself has none", async () => {
    FakeWorker.made = [];
    vi.stubGlobal("Worker", FakeWorker);
    const { openCoreSocket } = await import("./workerSocket");
    const { CoreRpcClient } = await import("./client");
    const client = new CoreRpcClient({ resolveUrl: async () => URL_OF_CORE, openSocket: openCoreSocket });
    const devices = client.call("get_devices");
    await vi.waitFor(() => expect(FakeWorker.made).toHaveLength(1));
    const worker = FakeWorker.made[0]!;
    worker.report({ type: "open" });
    await vi.waitFor(() => expect(worker.sent()).toEqual([{ method: "get_devices", id: 1 }]));
    answerSent(worker, "get_devices", []);
    await expect(devices).resolves.toEqual([]);
  });
});
