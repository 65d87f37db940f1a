import { FakeCore, until } from "../test/fakeCore";
import { afterEach, describe, expect, test, vi } from "vitest";
import { WebSocket } from "ws";
import type { RelaySocket } from "./socketRelay";

afterEach(() => {
  vi.unstubAllGlobals();
  vi.resetModules();
});

const frame = (port: string) =>
  `{"jsonrpc":"2.0","method":"event","params":{"data":{"colors":[[1,2,3]],"port":"${port}"},"event":"device-led-update"}}`;

// The two homes of the socket's relay, each driven through the messages the page sends it.
const relayHosts = {
  "the socket worker": async (post: (message: unknown) => void) => {
    const scope: { onmessage: ((event: { data: unknown }) => void) | null; postMessage: (m: unknown) => void } = {
      onmessage: null,
      postMessage: post,
    };
    vi.stubGlobal("self", scope);
    vi.stubGlobal("WebSocket", WebSocket);
    await import("./socketWorker");
    return (message: unknown) => scope.onmessage?.({ data: message });
  },
  "the relay on the page's thread": async (post: (message: unknown) => void) => {
    const { PageThreadRelay } = await import("./pageThreadRelay");
    const relay = new PageThreadRelay((url) => new WebSocket(url) as unknown as RelaySocket);
    relay.onmessage = (event) => post(event.data);
    return (message: unknown) => relay.postMessage(message);
  },
};

describe.each(Object.entries(relayHosts))("%s", (_name, startHost) => {
  test("passes replies and events on, and of the frame-colour events only those of the ports asked for", async () => {
    const core = await FakeCore.start();
    const posted: unknown[] = [];
    const send = await startHost((message) => posted.push(message));
    send({ type: "open", url: core.url });
    await until(() => posted.length === 1);
    send({ type: "send", text: '{"jsonrpc":"2.0","method":"get_devices","params":{},"id":1}' });
    await core.request(0);
    core.latest.send(frame("p"));
    core.push("devices-changed", []);
    await until(() => posted.length === 2);
    send({ type: "frames", ports: ["q"] });
    core.latest.send(frame("p"));
    core.latest.send(frame("q"));
    await until(() => posted.length === 3);
    // A port asked for later gets its last frame at once.
    send({ type: "frames", ports: ["q", "p"] });
    await until(() => posted.length === 4);
    send({ type: "close" });
    await until(() => posted.length === 5);
    expect(posted).toEqual([
      { type: "open" },
      { type: "message", data: '{"jsonrpc":"2.0","method":"event","params":{"event":"devices-changed","data":[]}}' },
      { type: "message", data: frame("q") },
      { type: "message", data: frame("p") },
      { type: "close" },
    ]);
    await core.stop();
  });
});

describe("in the desktop app", () => {
  test("the socket's relay runs on the page's thread, and ending it closes its socket", async () => {
    const core = await FakeCore.start();
    vi.stubGlobal("__VELKORA__", { invoke: () => new Promise(() => undefined), listen: async () => async () => undefined, os: {} });
    vi.stubGlobal("WebSocket", WebSocket);
    vi.stubGlobal(
      "Worker",
      class {
        constructor() {
          throw new Error("no worker here");
        }
      },
    );
    const { openCoreSocket } = await import("./workerSocket");
    const socket = openCoreSocket(core.url);
    const heard: string[] = [];
    socket.onopen = () => heard.push("open");
    socket.onmessage = (event) => heard.push(String(event.data));
    socket.onclose = () => heard.push("closed");
    await until(() => heard.length === 1);
    socket.wantLedFrames?.(["q"]);
    core.latest.send(frame("p"));
    core.latest.send(frame("q"));
    await until(() => heard.length === 2);
    socket.close();
    await until(() => heard.length === 3);
    expect(heard).toEqual(["open", frame("q"), "closed"]);
    await core.until(() => core.latest.readyState === WebSocket.CLOSED, "the core's side closed");

    // A relay ended while its socket is open (one prepared for another address) closes it.
    const { PageThreadRelay } = await import("./pageThreadRelay");
    const relay = new PageThreadRelay((url) => new WebSocket(url) as unknown as RelaySocket);
    const reports: unknown[] = [];
    relay.onmessage = (event) => reports.push(event.data);
    relay.postMessage({ type: "open", url: core.url });
    await until(() => reports.length === 1);
    const accepted = core.latest;
    relay.terminate();
    await core.until(() => accepted.readyState === WebSocket.CLOSED, "the ended relay's socket closed");
    expect(reports).toEqual([{ type: "open" }]);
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

describe("a socket worker prepared ahead of the first socket", () => {
  class FakeWorker {
    static made: FakeWorker[] = [];
    onmessage: ((event: { data: unknown }) => void) | null = null;
    onerror: ((event: unknown) => void) | null = null;
    posted: unknown[] = [];
    ended = false;
    constructor() {
      FakeWorker.made.push(this);
    }
    postMessage(message: unknown) {
      this.posted.push(message);
    }
    terminate() {
      this.ended = true;
    }
    report(data: unknown) {
      this.onmessage?.({ data });
    }
  }

  async function prepared() {
    FakeWorker.made = [];
    vi.stubGlobal("Worker", FakeWorker);
    return import("./workerSocket");
  }

  test("opens its socket once the address comes, and the first socket takes it with what it reported, in order", async () => {
    const { prepareCoreSocket, openCoreSocket } = await prepared();
    let give: (url: string) => void = () => undefined;
    prepareCoreSocket(new Promise<string>((resolve) => (give = resolve)));
    const worker = FakeWorker.made[0]!;
    expect(worker.posted).toEqual([]);
    give("ws://127.0.0.1:7");
    await Promise.resolve();
    expect(worker.posted).toEqual([{ type: "open", url: "ws://127.0.0.1:7" }]);
    worker.report({ type: "open" });
    worker.report({ type: "message", data: "early" });

    const socket = openCoreSocket("ws://127.0.0.1:7");
    const heard: string[] = [];
    socket.onopen = () => heard.push("open");
    socket.onmessage = (event) => heard.push(String(event.data));
    await Promise.resolve();
    worker.report({ type: "message", data: "later" });
    expect(heard).toEqual(["open", "early", "later"]);
    expect(FakeWorker.made).toHaveLength(1);
    expect(worker.posted).toEqual([{ type: "open", url: "ws://127.0.0.1:7" }]);
    socket.send("request");
    expect(worker.posted.at(-1)).toEqual({ type: "send", text: "request" });
  });

  test("tells when its socket has opened or failed, or that the time allowed for it is over", async () => {
    vi.useFakeTimers();
    try {
      const settledAfter = async (act: (worker: FakeWorker) => void) => {
        vi.resetModules();
        const { prepareCoreSocket, preparedSocketSettled } = await prepared();
        prepareCoreSocket(Promise.resolve("ws://127.0.0.1:7"));
        let settled = false;
        void preparedSocketSettled(150).then(() => (settled = true));
        await vi.advanceTimersByTimeAsync(100);
        const before = settled;
        act(FakeWorker.made[0]!);
        await vi.advanceTimersByTimeAsync(0);
        return { before, after: settled };
      };
      expect(await settledAfter((worker) => worker.report({ type: "open" }))).toEqual({ before: false, after: true });
      expect(await settledAfter((worker) => worker.report({ type: "close" }))).toEqual({ before: false, after: true });
      expect(await settledAfter((worker) => worker.onerror?.({}))).toEqual({ before: false, after: true });
      // No address yet, nothing heard: the limit ends the wait.
      vi.resetModules();
      const { prepareCoreSocket, preparedSocketSettled } = await prepared();
      prepareCoreSocket(new Promise<string>(() => undefined));
      let settled = false;
      void preparedSocketSettled(150).then(() => (settled = true));
      await vi.advanceTimersByTimeAsync(149);
      expect(settled).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      expect(settled).toBe(true);

      // An address that never comes settles as a failure; no socket prepared settles at once.
      vi.resetModules();
      const refused = await prepared();
      refused.prepareCoreSocket(Promise.reject(new Error("no core")));
      let failed = false;
      void refused.preparedSocketSettled(150).then(() => (failed = true));
      await vi.advanceTimersByTimeAsync(0);
      expect(failed).toBe(true);
      vi.resetModules();
      const none = await import("./workerSocket");
      let at = false;
      void none.preparedSocketSettled(150).then(() => (at = true));
      await vi.advanceTimersByTimeAsync(0);
      expect(at).toBe(true);
    } finally {
      vi.useRealTimers();
    }
  });

  test("a worker prepared without an address, or for another one, serves the first socket as it asks", async () => {
    const first = await prepared();
    first.prepareCoreSocket();
    first.openCoreSocket("ws://127.0.0.1:8");
    expect(FakeWorker.made).toHaveLength(1);
    expect(FakeWorker.made[0]!.posted).toEqual([{ type: "open", url: "ws://127.0.0.1:8" }]);

    vi.resetModules();
    const second = await prepared();
    second.prepareCoreSocket(Promise.resolve("ws://127.0.0.1:9"));
    await Promise.resolve();
    second.openCoreSocket("ws://127.0.0.1:10");
    expect(FakeWorker.made).toHaveLength(2);
    expect(FakeWorker.made[0]!.ended).toBe(true);
    expect(FakeWorker.made[1]!.posted).toEqual([{ type: "open", url: "ws://127.0.0.1:10" }]);
  });
});
