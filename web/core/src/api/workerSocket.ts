// A socket to the core whose WebSocket is held by a relay (socketRelay.ts): it behaves for the
// client as a WebSocket does, but the client handles only the frame-colour events of the ports
// asked for with `wantLedFrames` (none until then), at most about 30 per second and port. In
// Browser mode the relay runs in a worker thread (socketWorker.ts), which keeps those frames off
// the page's main thread; in the desktop app on the page's thread (pageThreadRelay.ts), as the
// web view serves a worker's socket through that thread anyway. Pages without usable workers (none
// at all, or one that fails to start) use a WebSocket directly, which has no `wantLedFrames` and
// hands over every frame.
import { earlyCalls } from "./earlyCalls";
import { PageThreadRelay } from "./pageThreadRelay";
import { invokeShellEarly, isInShell } from "./shell";
import { afterFirstFrame } from "./startupMarks";
import type { SocketLike } from "./socket";
import type { CoreWsConnectionInfo } from "./types";

const CONNECTING = 0;
const OPEN = 1;
const CLOSED = 3;

// Cleared when a worker cannot be made or fails before it reported anything.
let workersUsable = true;

// What holds the socket: the worker, or the relay on the page's thread, behind the same messages.
interface RelayHost {
  onmessage: ((event: { data: unknown }) => void) | null;
  onerror: ((event: unknown) => void) | null;
  postMessage(message: unknown): void;
  terminate(): void;
}

function relayUsable(): boolean {
  return isInShell() || (workersUsable && typeof Worker === "function");
}

function startRelay(): RelayHost {
  if (isInShell()) return new PageThreadRelay();
  return new Worker(new URL("./socketWorker.ts", import.meta.url)) as unknown as RelayHost;
}

// A relay started ahead of the first socket (prepareCoreSocket): what it reports before a socket
// takes it is kept for that socket, in order.
interface SpareRelay {
  relay: RelayHost;
  url: string | null;
  inbox: { type?: string; data?: unknown }[];
  heard: boolean;
  failed: boolean;
}

let spare: SpareRelay | null = null;

// Settles once the prepared relay has reported its socket open or failed, or could not be made
// (at once when none was prepared).
let spareSettled: Promise<void> = Promise.resolve();

/**
 * Starts the socket's relay before the page's script asks for a socket, so that a worker's own
 * start-up is over by then; with `url`, the core's address once known, the relay also opens its
 * socket at once, and sends the calls of `earlyMethods` (reads without parameters, see
 * earlyCalls.ts) as soon as it is open. The first socket opened to that address (or to any, when
 * the address is not known yet) takes this relay.
 */
export function prepareCoreSocket(url?: Promise<string>, earlyMethods: readonly string[] = []): void {
  if (spare !== null || !relayUsable()) return;
  let relay: RelayHost;
  try {
    relay = startRelay();
  } catch {
    workersUsable = false;
    return;
  }
  const held: SpareRelay = { relay, url: null, inbox: [], heard: false, failed: false };
  let settle: () => void = () => undefined;
  spareSettled = url ? new Promise<void>((resolve) => (settle = resolve)) : Promise.resolve();
  relay.onmessage = (event) => {
    held.heard = true;
    const message = event.data as { type?: string; data?: unknown };
    if (message.type === "open") {
      for (const text of earlyCalls.requests(earlyMethods)) relay.postMessage({ type: "send", text });
    } else if (message.type === "close") {
      earlyCalls.dropAll();
    }
    if (!isEarlyAnswer(message)) held.inbox.push(message);
    settle();
  };
  relay.onerror = () => {
    held.failed = true;
    if (!held.heard) workersUsable = false;
    settle();
  };
  spare = held;
  url?.then(
    (address) => {
      if (spare !== held) return settle();
      held.url = address;
      relay.postMessage({ type: "open", url: address });
    },
    () => settle(),
  );
}

/**
 * Settles once the socket that prepareCoreSocket began has opened or failed (at once when none is
 * being opened), or after `limitMs`, whichever comes first. A page that loads its large script
 * after this lets the socket's handshake through first: it runs on the page's main thread (in
 * some web views also a worker's), which that script then holds for a while.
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
// the socket's handshake runs on the page's main thread, which that script then holds for a while.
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
 * In the desktop app: asks the shell for the core's address now and prepares the socket's relay to
 * open its socket as soon as the answer comes (the page's own request for the address takes that
 * same answer), and to send the page's first reads `earlyMethods` once it is open. In Browser
 * mode only the relay (a worker) is prepared.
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

// The prepared relay for a socket to `url`, when there is one that suits it; one that does not
// is ended. The early calls count only on the prepared relay's socket once it has opened.
function takeSpare(url: string): SpareRelay | null {
  const held = spare;
  spare = null;
  if (held === null || held.failed || (held.url !== null && held.url !== url)) {
    held?.relay.terminate();
    earlyCalls.dropAll();
    return null;
  }
  if (!held.inbox.some((message) => message.type === "open")) earlyCalls.dropAll();
  return held;
}

class RelayedSocket implements SocketLike {
  readyState = CONNECTING;
  onopen: ((event: unknown) => void) | null = null;
  onclose: ((event: unknown) => void) | null = null;
  onerror: ((event: unknown) => void) | null = null;
  onmessage: ((event: { data: unknown }) => void) | null = null;
  private readonly relay: RelayHost;
  private heard = false;

  constructor(url: string) {
    const held = takeSpare(url);
    this.relay = held?.relay ?? startRelay();
    this.heard = held?.heard ?? false;
    // Answers of the early calls may still come on the prepared relay's socket.
    const early = held !== null;
    this.relay.onmessage = (event) => {
      this.heard = true;
      const message = event.data as { type?: string; data?: unknown };
      if (early && message.type === "close") earlyCalls.dropAll();
      if (early && isEarlyAnswer(message)) return;
      this.receive(message);
    };
    this.relay.onerror = () => {
      if (!this.heard) workersUsable = false;
      if (early) earlyCalls.dropAll();
      this.receive({ type: "error" });
      this.receive({ type: "close" });
    };
    if (held === null || held.url === null) this.relay.postMessage({ type: "open", url });
    // What the prepared relay reported already reaches the socket's handlers, which its opener
    // sets right after this, before anything the relay reports later.
    if (held !== null && held.inbox.length > 0) queueMicrotask(() => held.inbox.forEach((message) => this.receive(message)));
  }

  send(text: string): void {
    if (this.readyState === CONNECTING) throw new Error("The socket is not open yet");
    if (this.readyState !== OPEN) return;
    this.relay.postMessage({ type: "send", text });
  }

  wantLedFrames(ports: readonly string[] | "all"): void {
    if (this.readyState === CLOSED) return;
    this.relay.postMessage({ type: "frames", ports: ports === "all" ? "all" : [...ports] });
  }

  close(): void {
    if (this.readyState === CLOSED) return;
    this.relay.postMessage({ type: "close" });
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
        this.relay.terminate();
        this.onclose?.({});
        break;
      case "message":
        this.onmessage?.({ data: message.data });
        break;
    }
  }
}

/** Opens a socket to the core: through a relay where the page can have one, else directly. */
export function openCoreSocket(url: string): SocketLike {
  if (relayUsable()) {
    try {
      return new RelayedSocket(url);
    } catch {
      workersUsable = false;
    }
  }
  return new WebSocket(url) as unknown as SocketLike;
}
