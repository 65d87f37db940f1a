// The relay of the core's socket, run by the socket worker (socketWorker.ts) or on the page's own
// thread (pageThreadRelay.ts): it holds the core's WebSocket and passes the page every reply and
// event in the order they came, except the frame-colour events, which the core pushes for every
// device up to 60 times a second. Of those the page gets only the frames of the ports it asked
// for, at most one per port per FRAME_RELAY_INTERVAL_MS: a frame that comes sooner waits
// (replacing the one waiting already) until the interval is over, so the last frame of a burst
// arrives. The relay keeps the last frame of every port, and a port the page starts to want gets
// its last frame at once.
//
// Messages from the page: {type: "open", url}, {type: "send", text}, {type: "close"},
// {type: "frames", ports: string[] | "all"} ("all": every frame as it comes, none held back; the
// default is no frame at all). To the page: {type: "open"}, {type: "error"}, {type: "close"},
// {type: "message", data}.
import { isLedFrameText, ledFramePort } from "./ledFrameText";
import type { PlainSocket } from "./socket";

export const FRAME_RELAY_INTERVAL_MS = 33;

/** The part of a WebSocket the relay uses. */
export type RelaySocket = PlainSocket;

export interface RelayClock {
  now(): number;
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

/** The clock of the thread the relay runs on. */
export const threadClock: RelayClock = {
  now: () => performance.now(),
  setTimeout: (run, ms) => setTimeout(run, ms),
  clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export interface RelayOptions {
  post: (message: unknown) => void;
  openSocket: (url: string) => RelaySocket;
  clock: RelayClock;
}

interface WaitingFrame {
  text: string;
  timer: unknown;
}

/**
 * The last frame of every port, kept as UTF-8 in a buffer per port that each frame of the port
 * overwrites. Kept as the frame's string, each would outlive a young-generation collection of the
 * script engine and hold its tens of kilobytes until a full one, which can be long in coming.
 */
export class LastFrames {
  private readonly frames = new Map<string, { bytes: Uint8Array; length: number }>();
  private readonly encoder = new TextEncoder();
  private readonly decoder = new TextDecoder();

  set(port: string, text: string): void {
    let frame = this.frames.get(port);
    // A buffer of one byte per character holds a text that is all ASCII, as the core's are; one
    // far too large for the port's frames now is given up.
    if (frame === undefined || frame.bytes.length < text.length || frame.bytes.length > 4 * text.length + 256) {
      frame = { bytes: new Uint8Array(text.length + (text.length >> 3) + 64), length: 0 };
      this.frames.set(port, frame);
    }
    let { read, written } = this.encoder.encodeInto(text, frame.bytes);
    if (read < text.length) {
      frame.bytes = new Uint8Array(3 * text.length);
      ({ read, written } = this.encoder.encodeInto(text, frame.bytes));
    }
    frame.length = written;
  }

  get(port: string): string | undefined {
    const frame = this.frames.get(port);
    return frame && this.decoder.decode(frame.bytes.subarray(0, frame.length));
  }
}

export class SocketRelay {
  private socket: RelaySocket | null = null;
  private wanted: ReadonlySet<string> | "all" = new Set();
  private readonly lastFrames = new LastFrames();
  private readonly sentAt = new Map<string, number>();
  private readonly waiting = new Map<string, WaitingFrame>();
  private closed = false;

  constructor(private readonly options: RelayOptions) {}

  /** Handles one message of the page. */
  readonly handle = (message: unknown): void => {
    if (message === null || typeof message !== "object") return;
    const { type, url, text, ports } = message as { type?: unknown; url?: unknown; text?: unknown; ports?: unknown };
    if (type === "open" && typeof url === "string") this.open(url);
    else if (type === "send" && typeof text === "string") this.socket?.send(text);
    else if (type === "close") this.socket?.close();
    else if (type === "frames") this.want(ports);
  };

  private open(url: string): void {
    if (this.socket !== null || this.closed) return;
    const { post } = this.options;
    try {
      this.socket = this.options.openSocket(url);
    } catch {
      this.closed = true;
      post({ type: "error" });
      post({ type: "close" });
      return;
    }
    this.socket.onopen = () => post({ type: "open" });
    this.socket.onerror = () => post({ type: "error" });
    this.socket.onclose = () => {
      this.closed = true;
      this.dropWaiting(() => true);
      post({ type: "close" });
    };
    this.socket.onmessage = (event) => {
      if (this.closed || typeof event.data !== "string") return;
      if (isLedFrameText(event.data)) this.frame(event.data);
      else post({ type: "message", data: event.data });
    };
  }

  private want(ports: unknown): void {
    let next: ReadonlySet<string> | "all";
    if (ports === "all") next = "all";
    else if (Array.isArray(ports)) next = new Set(ports.filter((port): port is string => typeof port === "string"));
    else return;
    const previous = this.wanted;
    this.wanted = next;
    if (next === "all") {
      // Nothing is held back any more: what waits goes out now.
      for (const [, frame] of [...this.waiting]) this.options.clock.clearTimeout(frame.timer);
      const texts = [...this.waiting.values()].map((frame) => frame.text);
      this.waiting.clear();
      for (const text of texts) this.options.post({ type: "message", data: text });
      return;
    }
    this.dropWaiting((port) => !next.has(port));
    if (this.closed) return;
    for (const port of next) {
      if (previous === "all" || previous.has(port)) continue;
      const text = this.lastFrames.get(port);
      if (text !== undefined) this.offer(port, text);
    }
  }

  private frame(text: string): void {
    const port = ledFramePort(text);
    if (this.wanted === "all") {
      if (port !== null) this.sentAt.set(port, this.options.clock.now());
      this.options.post({ type: "message", data: text });
    }
    if (port === null) return;
    this.lastFrames.set(port, text);
    if (this.wanted !== "all" && this.wanted.has(port)) this.offer(port, text);
  }

  private offer(port: string, text: string): void {
    const waiting = this.waiting.get(port);
    if (waiting !== undefined) {
      waiting.text = text;
      return;
    }
    const { clock } = this.options;
    const elapsed = clock.now() - (this.sentAt.get(port) ?? Number.NEGATIVE_INFINITY);
    if (elapsed >= FRAME_RELAY_INTERVAL_MS) {
      this.send(port, text);
      return;
    }
    const frame: WaitingFrame = { text, timer: null };
    frame.timer = clock.setTimeout(() => {
      if (this.waiting.get(port) !== frame) return;
      this.waiting.delete(port);
      this.send(port, frame.text);
    }, FRAME_RELAY_INTERVAL_MS - elapsed);
    this.waiting.set(port, frame);
  }

  private send(port: string, text: string): void {
    this.sentAt.set(port, this.options.clock.now());
    this.options.post({ type: "message", data: text });
  }

  private dropWaiting(drop: (port: string) => boolean): void {
    for (const [port, frame] of [...this.waiting]) {
      if (!drop(port)) continue;
      this.options.clock.clearTimeout(frame.timer);
      this.waiting.delete(port);
    }
  }
}
