// A socket to the core whose WebSocket lives in a worker thread (socketWorker.ts): it behaves for
// the client as a WebSocket does, but the page's main thread handles only the frame-colour events
// of the ports asked for with `wantLedFrames` (none until then), at most about 30 per second and
// port. Pages without usable workers (none at all, or one that fails to start) use a WebSocket
// directly, which has no `wantLedFrames` and hands over every frame.
import { earlyCalls } from "./earlyCalls";
import { invokeShellEarly } from "./shell";
import { afterFirstFrame } from "./startupMarks";
import type { SocketLike } from "./socket";
import type { CoreWsConnectionInfo } from "./types";

const CONNECTING = 0;
const OPEN = 1;
const CLOSED = 3;

// Cleared when a worker cannot be made or fails before it reported anything.
let workersUsable = true;

function startSocketWorker(): Worker {
  return new Worker(new URL("./socketWorker.ts", import.meta.url));
}

// A worker started ahead of the first socket (prepareCoreSocket): what it reports before a socket
// takes it is kept for that socket, in order.
interface SpareWorker {
  worker: Worker;
  url: string | null;
  inbox: { type?: string; data?: unknown }[];
  heard: boolean;
  failed: boolean;
}

let spare: SpareWorker | null = null;

// Settles once the prepared worker has reported its socket open or failed, or could not be made
// (at once when none was prepared).
let spareSettled: Promise<void> = Promise.resolve();

/**
 * Starts the socket worker before the page's script asks for a socket, so that the worker's own
 * start-up is over by then; with `url`, the core's address once known, the worker also opens its
 * socket at once, and sends the calls of `earlyMethods` (reads without parameters, see
 * earlyCalls.ts) as soon as it is open. The first socket opened to that address (or to any, when
 * the address is not known yet) takes this worker.
 */
export function prepareCoreSocket(url?: Promise<string>, earlyMethods: readonly string[] = []): void {
  if (spare !== null || !workersUsable || typeof Worker !== "function") return;
  let worker: Worker;
  try {
    worker = startSocketWorker();
  } catch {
    workersUsable = false;
    return;
  }
  const held: SpareWorker = { worker, url: null, inbox: [], heard: false, failed: false };
  let settle: () => void = () => undefined;
  spareSettled = url ? new Promise<void>((resolve) => (settle = resolve)) : Promise.resolve();
  worker.onmessage = (event: MessageEvent) => {
    held.heard = true;
    const message = event.data as { type?: string; data?: unknown };
    if (message.type === "open") {
      for (const text of earlyCalls.requests(earlyMethods)) worker.postMessage({ type: "send", text });
    } else if (message.type === "close") {
      earlyCalls.dropAll();
    }
    if (!isEarlyAnswer(message)) held.inbox.push(message);
    settle();
  };
  worker.onerror = () => {
    held.failed = true;
    if (!held.heard) workersUsable = false;
    settle();
  };
  spare = held;
  url?.then(
    (address) => {
      if (spare !== held) return settle();
      held.url = address;
      worker.postMessage({ type: "open", url: address });
    },
    () => settle(),
  );
}

/**
 * Settles once the socket that prepareCoreSocket began has opened or failed (at once when none is
 * being opened), or after `limitMs`, whichever comes first. A page that loads its large script
 * after this lets the socket's handshake through first: in some web views a worker's socket is
 * opened through the page's main thread, which that script then holds for a while.
 */
export function preparedSocketSettled(limitMs: number): Promise<void> {
  return new Promise<void>((resolve) => {
    const timer = setTimeout(resolve, limitMs);
    void spareSettled.then(() => {
      clearTimeout(timer);
      resolve();
    });
  });
}

// How long a page's entry lets its prepared socket open before it loads the interface's script:
// the socket's handshake runs on the page's main thread too in some web views, which that script
// then holds for a while.
const SOCKET_WAIT_MS = 150;

/**
 * Loads the interface's script (`load`) once the web view has drawn the page's first frame and the
 * prepared socket has opened or failed, or SOCKET_WAIT_MS after that frame.
 */
export function loadInterfaceAfterFirstFrame(load: () => Promise<unknown>): void {
  afterFirstFrame(() => {
    preparedSocketSettled(SOCKET_WAIT_MS)
      .then(load)
      .catch((error: unknown) => console.error("[bootstrap] Failed to start app", error));
  });
}

/**
 * In the desktop app: asks the shell for the core's address now and prepares the socket worker to
 * open its socket as soon as the answer comes (the page's own request for the address takes that
 * same answer), and to send the page's first reads `earlyMethods` once it is open. In Browser
 * mode only the worker is prepared.
 */
export function prepareCoreLink(earlyMethods: readonly string[] = []): void {
  prepareCoreSocket(
    invokeShellEarly<CoreWsConnectionInfo>("get_core_ws_connection")?.then((info) => info.wsUrl),
    earlyMethods,
  );
}

// A message of the early calls' socket that answers one of them: the early calls keep it.
function isEarlyAnswer(message: { type?: string; data?: unknown }): boolean {
  return message.type === "message" && typeof message.data === "string" && earlyCalls.receive(message.data);
}

// The prepared worker for a socket to `url`, when there is one that suits it; one that does not
// is ended. The early calls count only on the prepared worker's socket once it has opened.
function takeSpare(url: string): SpareWorker | null {
  const held = spare;
  spare = null;
  if (held === null || held.failed || (held.url !== null && held.url !== url)) {
    held?.worker.terminate();
    earlyCalls.dropAll();
    return null;
  }
  if (!held.inbox.some((message) => message.type === "open")) earlyCalls.dropAll();
  return held;
}

class WorkerSocket implements SocketLike {
  readyState = CONNECTING;
  onopen: ((event: unknown) => void) | null = null;
  onclose: ((event: unknown) => void) | null = null;
  onerror: ((event: unknown) => void) | null = null;
  onmessage: ((event: { data: unknown }) => void) | null = null;
  private readonly worker: Worker;
  private heard = false;

  constructor(url: string) {
    const held = takeSpare(url);
    this.worker = held?.worker ?? startSocketWorker();
    this.heard = held?.heard ?? false;
    // Answers of the early calls may still come on the prepared worker's socket.
    const early = held !== null;
    this.worker.onmessage = (event: MessageEvent) => {
      this.heard = true;
      const message = event.data as { type?: string; data?: unknown };
      if (early && message.type === "close") earlyCalls.dropAll();
      if (early && isEarlyAnswer(message)) return;
      this.receive(message);
    };
    this.worker.onerror = () => {
      if (!this.heard) workersUsable = false;
      if (early) earlyCalls.dropAll();
      this.receive({ type: "error" });
      this.receive({ type: "close" });
    };
    if (held === null || held.url === null) this.worker.postMessage({ type: "open", url });
    // What the prepared worker reported already reaches the socket's handlers, which its opener
    // sets right after this, before anything the worker reports later.
    if (held !== null && held.inbox.length > 0) queueMicrotask(() => held.inbox.forEach((message) => this.receive(message)));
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
