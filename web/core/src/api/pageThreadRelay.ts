// The socket relay of socketWorker.ts run on the page's own thread, behind the same messages as
// the worker: the desktop app's web view serves a worker's WebSocket through the page's main
// thread anyway (each message received there, then copied to the worker), so a worker there saves
// that thread little and costs a script engine of its own and a copy of every frame. Messages go
// both ways in microtasks, in order, never from inside the call that sent them, as a worker's do.
import { SocketRelay, threadClock, type RelaySocket } from "./socketRelay";

export class PageThreadRelay {
  onmessage: ((event: { data: unknown }) => void) | null = null;
  onerror: ((event: unknown) => void) | null = null;
  private ended = false;
  private readonly relay: SocketRelay;

  constructor(openSocket: (url: string) => RelaySocket = (url) => new WebSocket(url) as unknown as RelaySocket) {
    this.relay = new SocketRelay({
      post: (message) =>
        queueMicrotask(() => {
          if (!this.ended) this.onmessage?.({ data: message });
        }),
      openSocket,
      clock: threadClock,
    });
  }

  postMessage(message: unknown): void {
    queueMicrotask(() => {
      if (!this.ended) this.relay.handle(message);
    });
  }

  /** Closes the socket, if one is open, and reports nothing more, as a worker that is ended. */
  terminate(): void {
    if (this.ended) return;
    this.ended = true;
    this.relay.handle({ type: "close" });
  }
}
