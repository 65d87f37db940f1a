// A stand-in core for the client's tests: a real WebSocket server on the loopback that records
// what it receives and answers as the test says.
import { vi } from "vitest";
import { WebSocket, WebSocketServer } from "ws";

export interface ReceivedRequest {
  text: string;
  id: number;
  method: string;
  params: unknown;
}

/** The page side of `roundTrip`: the page's client of the core. */
export interface PageClient {
  call(method: string): Promise<unknown>;
  listen(event: string, handler: (data: unknown) => void): Promise<() => void>;
}

// The request and the event of `roundTrip`; the core answers the probe itself and does not count
// it among the requests it received.
const PROBE_METHOD = "fake_core.probe";
const MARK_EVENT = "fake-core.mark";

export class FakeCore {
  readonly server: WebSocketServer;
  readonly connections: WebSocket[] = [];
  readonly received: ReceivedRequest[] = [];

  private constructor(server: WebSocketServer) {
    this.server = server;
    server.on("connection", (socket) => {
      this.connections.push(socket);
      socket.on("message", (data) => {
        const text = String(data);
        const parsed = JSON.parse(text) as { id: number; method: string; params: unknown };
        if (parsed.method === PROBE_METHOD) {
          this.reply(parsed.id, null, socket);
          return;
        }
        this.received.push({ text, id: parsed.id, method: parsed.method, params: parsed.params });
      });
    });
  }

  /** Starts on `port` (a free one of the system's choice when 0). */
  static async start(port = 0): Promise<FakeCore> {
    const server = new WebSocketServer({ host: "127.0.0.1", port });
    await new Promise<void>((resolve) => server.once("listening", () => resolve()));
    return new FakeCore(server);
  }

  get port(): number {
    const address = this.server.address();
    if (typeof address === "string" || address === null) throw new Error("no address");
    return address.port;
  }

  get url(): string {
    return `ws://127.0.0.1:${this.port}`;
  }

  get latest(): WebSocket {
    const socket = this.connections.at(-1);
    if (!socket) throw new Error("no connection yet");
    return socket;
  }

  /** Waits until `check` holds, polling between turns of the event loop (timers may be fake). */
  async until(check: () => boolean, what = "a condition"): Promise<void> {
    await until(check, what);
  }

  async request(index: number): Promise<ReceivedRequest> {
    await this.until(() => this.received.length > index, `request ${index + 1}`);
    return this.received[index] as ReceivedRequest;
  }

  reply(id: number, result: unknown, socket: WebSocket = this.latest): void {
    socket.send(JSON.stringify({ jsonrpc: "2.0", id, result }));
  }

  fail(id: number, message: string, socket: WebSocket = this.latest): void {
    socket.send(JSON.stringify({ jsonrpc: "2.0", id, error: { code: -1, message } }));
  }

  push(event: string, data: unknown, socket: WebSocket = this.latest): void {
    socket.send(JSON.stringify({ jsonrpc: "2.0", method: "event", params: { event, data } }));
  }

  /**
   * Waits until the page has handled every frame this core sent it so far and this core has
   * received every request the page sent meanwhile: a marker event travels to the page behind
   * those frames, and a probe request travels back behind those requests.
   */
  async roundTrip(client: PageClient): Promise<void> {
    let marked!: () => void;
    const arrived = new Promise<void>((resolve) => (marked = resolve));
    const remove = await client.listen(MARK_EVENT, () => marked());
    try {
      this.push(MARK_EVENT, null);
      await arrived;
    } finally {
      remove();
    }
    await client.call(PROBE_METHOD);
  }

  async stop(): Promise<void> {
    for (const socket of this.connections) socket.terminate();
    await new Promise<void>((resolve) => this.server.close(() => resolve()));
  }
}

/**
 * Starts a stand-in core and points the page's client at it, as Browser mode's `?ws=` does;
 * `location` gives the stubbed `location` when a test needs more than that search.
 */
export async function startPageCore(location?: (core: FakeCore) => Record<string, string>): Promise<FakeCore> {
  const core = await FakeCore.start();
  vi.stubGlobal("WebSocket", WebSocket);
  vi.stubGlobal("location", location ? location(core) : { search: `?ws=${core.url}` });
  return core;
}

/** Ends what `startPageCore` began. */
export async function stopPageCore(core: FakeCore): Promise<void> {
  vi.unstubAllGlobals();
  await core.stop();
}

/** A promise with its settle functions, for sends and shell replies that a test completes. */
export function deferred<T = void>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Waits until `check` holds, for at most 5 s of real time; works under fake timers. */
export async function until(check: () => boolean, what = "a condition"): Promise<void> {
  const deadline = performance.now() + 5000;
  while (!check()) {
    if (performance.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise<void>((resolve) => setImmediate(resolve));
  }
}
