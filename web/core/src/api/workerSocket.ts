// A socket to the core whose WebSocket lives in a worker thread (socketWorker.ts): it behaves for
// the client as a WebSocket does, but the page's main thread handles only the frame-colour events
// of the ports asked for with `wantLedFrames` (none until then), at most about 30 per second and
// port. Pages without usable workers (none at all, or one that fails to start) use a WebSocket
// directly, which has no `wantLedFrames` and hands over every frame.
import type { SocketLike } from "./socket";

const CONNECTING = 0;
const OPEN = 1;
const CLOSED = 3;

// Cleared when a worker cannot be made or fails before it reported anything.
let workersUsable = true;

class WorkerSocket implements SocketLike {
  readyState = CONNECTING;
  onopen: ((event: unknown) => void) | null = null;
  onclose: ((event: unknown) => void) | null = null;
  onerror: ((event: unknown) => void) | null = null;
  onmessage: ((event: { data: unknown }) => void) | null = null;
  private readonly worker: Worker;
  private heard = false;

  constructor(url: string) {
    this.worker = new Worker(new URL("./socketWorker.ts", import.meta.url));
    this.worker.onmessage = (event: MessageEvent) => {
      this.heard = true;
      this.receive(event.data as { type?: string; data?: unknown });
    };
    this.worker.onerror = () => {
      if (!this.heard) workersUsable = false;
      this.receive({ type: "error" });
      this.receive({ type: "close" });
    };
    this.worker.postMessage({ type: "open", url });
  }

  send(text: string): void {
    if (this.readyState === CONNECTING) throw new Error("The socket is not open yet");
    if (this.readyState !== OPEN) return;
    this.worker.postMessage({ type: "send", text });
  }

  wantLedFrames(ports: readonly string[] | "all"): void {
    if (this.readyState === CLOSED) return;
    this.worker.postMessage({ type: "frames", ports: ports === "all" ? "all" : [...ports] });
  }

  close(): void {
    if (this.readyState === CLOSED) return;
    this.worker.postMessage({ type: "close" });
  }

  private receive(message: { type?: string; data?: unknown }): void {
    if (this.readyState === CLOSED) return;
    switch (message.type) {
      case "open":
        this.readyState = OPEN;
        this.onopen?.({});
        break;
      case "error":
        this.onerror?.({});
        break;
      case "close":
        this.readyState = CLOSED;
        this.worker.terminate();
        this.onclose?.({});
        break;
      case "message":
        this.onmessage?.({ data: message.data });
        break;
    }
  }
}

/** Opens a socket to the core: in a worker where the page has workers, else directly. */
export function openCoreSocket(url: string): SocketLike {
  if (workersUsable && typeof Worker === "function") {
    try {
      return new WorkerSocket(url);
    } catch {
      workersUsable = false;
    }
  }
  return new WebSocket(url) as unknown as SocketLike;
}
