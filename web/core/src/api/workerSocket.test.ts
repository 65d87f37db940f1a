import { FakeCore, until } from "../test/fakeCore";
import { afterEach, describe, expect, test, vi } from "vitest";
import { WebSocket } from "ws";

afterEach(() => {
  vi.unstubAllGlobals();
  vi.resetModules();
});

const frame = (port: string) =>
  `{"jsonrpc":"2.0","method":"event","params":{"data":{"colors":[[1,2,3]],"port":"${port}"},"event":"device-led-update"}}`;

describe("the socket worker", () => {
  test("passes replies and events on, and of the frame-colour events only those of the ports asked for", async () => {
    const core = await FakeCore.start();
    const posted: unknown[] = [];
    const scope: { onmessage: ((event: { data: unknown }) => void) | null; postMessage: (m: unknown) => void } = {
      onmessage: null,
      postMessage: (message) => posted.push(message),
    };
    vi.stubGlobal("self", scope);
    vi.stubGlobal("WebSocket", WebSocket);
    await import("./socketWorker");
    scope.onmessage?.({ data: { type: "open", url: core.url } });
    await until(() => posted.length === 1);
    scope.onmessage?.({ data: { type: "send", text: '{"jsonrpc":"2.0","method":"get_devices","params":{},"id":1}' } });
    await core.request(0);
    core.latest.send(frame("p"));
    core.push("devices-changed", []);
    await until(() => posted.length === 2);
    scope.onmessage?.({ data: { type: "frames", ports: ["q"] } });
    core.latest.send(frame("p"));
    core.latest.send(frame("q"));
    await until(() => posted.length === 3);
    scope.onmessage?.({ data: { type: "close" } });
    await until(() => posted.length === 4);
    expect(posted).toEqual([
      { type: "open" },
      { type: "message", data: '{"jsonrpc":"2.0","method":"event","params":{"event":"devices-changed","data":[]}}' },
      { type: "message", data: frame("q") },
      { type: "close" },
    ]);
    await core.stop();
  });
});

describe("opening a socket to the core", () => {
  test("a worker that cannot be made, or fails before it reports, gives way to a direct socket", async () => {
    const direct: string[] = [];
    vi.stubGlobal(
      "WebSocket",
      class {
        constructor(url: string) {
          direct.push(url);
        }
      },
    );
    const made: FailingWorker[] = [];
    class FailingWorker {
      onmessage: ((event: MessageEvent) => void) | null = null;
      onerror: ((event: unknown) => void) | null = null;
      constructor() {
        made.push(this);
      }
      postMessage() {}
      terminate() {}
    }
    vi.stubGlobal("Worker", FailingWorker);
    const { openCoreSocket } = await import("./workerSocket");
    const first = openCoreSocket("ws://127.0.0.1:1");
    const closes: string[] = [];
    first.onclose = () => closes.push("closed");
    made[0]?.onerror?.({});
    expect(closes).toEqual(["closed"]);
    openCoreSocket("ws://127.0.0.1:2");
    expect(made).toHaveLength(1);
    expect(direct).toEqual(["ws://127.0.0.1:2"]);

    vi.resetModules();
    vi.stubGlobal(
      "Worker",
      class {
        constructor() {
          throw new Error("SecurityError");
        }
      },
    );
    const again = await import("./workerSocket");
    again.openCoreSocket("ws://127.0.0.1:3");
    expect(direct).toEqual(["ws://127.0.0.1:2", "ws://127.0.0.1:3"]);
  });
});
