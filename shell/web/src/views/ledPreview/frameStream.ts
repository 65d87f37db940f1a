// The page's one receiver of "device-led-update" frames: it keeps the last frame of every port it
// received and hands each frame to the previews of that port through a table. It tells the source
// which ports are shown, so that a socket able to filter leaves the other frames out before they
// reach the page. A frame arrives unparsed with its port; one of a device that no preview shows
// costs a map write and nothing more, and is parsed only if a preview asks for it later.
import { getCoreRpcClient, logger, type Color } from "../../api";
import { parseLedFrame } from "@velkora/web-core/api/ledFrameText";

export type FrameCallback = (colors: readonly Color[]) => void;

interface EventSource {
  listenLedFrames(handler: (port: string, text: string) => void): Promise<() => void>;
  wantLedFramePorts?(owner: object, ports: readonly string[]): void;
}

export class LedFrameStream {
  private started = false;
  private starting: Promise<void> | null = null;
  private readonly lastText = new Map<string, string>();
  private readonly last = new Map<string, readonly Color[]>();
  private readonly subscribers = new Map<string, Set<FrameCallback>>();
  private readonly source: () => EventSource;

  constructor(source: () => EventSource) {
    this.source = source;
  }

  /** Completes once the subscription exists or its attempt failed (then the next call tries again). */
  ensureStarted(): Promise<void> {
    if (this.started) return Promise.resolve();
    if (this.starting) return this.starting;
    const attempt = (async () => {
      try {
        await this.source().listenLedFrames(this.onFrame);
        this.started = true;
      } catch (error) {
        logger.error("ledStream.listener.init_failed", undefined, error);
      } finally {
        this.starting = null;
      }
    })();
    this.starting = attempt;
    return attempt;
  }

  subscribe(port: string, callback: FrameCallback): () => void {
    let set = this.subscribers.get(port);
    if (!set) {
      set = new Set();
      this.subscribers.set(port, set);
    }
    set.add(callback);
    if (set.size === 1) this.tellShownPorts();
    return () => {
      const current = this.subscribers.get(port);
      if (!current) return;
      current.delete(callback);
      if (current.size > 0) return;
      this.subscribers.delete(port);
      this.tellShownPorts();
    };
  }

  private tellShownPorts(): void {
    this.source().wantLedFramePorts?.(this, [...this.subscribers.keys()]);
  }

  lastFrame(port: string): readonly Color[] | undefined {
    const parsed = this.last.get(port);
    if (parsed !== undefined) return parsed;
    const text = this.lastText.get(port);
    return text === undefined ? undefined : this.parse(port, text);
  }

  private parse(port: string, text: string): readonly Color[] | undefined {
    const frame = parseLedFrame(text);
    if (frame === null || frame.port !== port) {
      this.lastText.delete(port);
      return undefined;
    }
    this.last.set(port, frame.colors);
    return frame.colors;
  }

  private readonly onFrame = (port: string, text: string): void => {
    this.lastText.set(port, text);
    this.last.delete(port);
    const set = this.subscribers.get(port);
    if (set === undefined) return;
    const colors = this.parse(port, text);
    if (colors === undefined) return;
    for (const callback of set) callback(colors);
  };
}

let shared: LedFrameStream | null = null;

/** The page's stream, on the page's core client. */
export function ledFrameStream(): LedFrameStream {
  shared ??= new LedFrameStream(getCoreRpcClient);
  return shared;
}

export interface ThrottleClock {
  now(): number;
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const realClock: ThrottleClock = {
  now: () => performance.now(),
  setTimeout: (run, ms) => setTimeout(run, ms),
  clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export const FRAME_INTERVAL_MS = 33;

/**
 * Lets at most one frame per interval through: a frame that comes sooner waits (replacing any
 * frame that waits already) until the interval is over, so the last frame of a burst is shown.
 */
export class FrameThrottle<T> {
  private pending: T | null = null;
  private lastShown = Number.NEGATIVE_INFINITY;
  private timer: unknown = null;
  private stopped = false;

  constructor(
    private readonly show: (frame: T) => void,
    private readonly clock: ThrottleClock = realClock,
    private readonly intervalMs = FRAME_INTERVAL_MS,
  ) {}

  push(frame: T): void {
    if (this.stopped) return;
    this.pending = frame;
    const elapsed = this.clock.now() - this.lastShown;
    if (elapsed >= this.intervalMs) {
      this.flush();
      return;
    }
    if (this.timer === null) this.timer = this.clock.setTimeout(this.onTimer, this.intervalMs - elapsed);
  }

  stop(): void {
    this.stopped = true;
    this.pending = null;
    if (this.timer !== null) this.clock.clearTimeout(this.timer);
    this.timer = null;
  }

  private readonly onTimer = (): void => {
    this.timer = null;
    if (this.pending !== null) this.flush();
  };

  private flush(): void {
    const frame = this.pending as T;
    this.pending = null;
    this.lastShown = this.clock.now();
    this.show(frame);
  }
}

/** Runs `draw` on the next animation frame, once however often it was asked for before then. */
export class DrawScheduler {
  private requested = false;
  private cancelled = false;
  private handle: number | null = null;

  constructor(
    private readonly draw: () => void,
    private readonly requestFrame: (run: () => void) => number = (run) => requestAnimationFrame(run),
    private readonly cancelFrame: (handle: number) => void = (handle) => cancelAnimationFrame(handle),
  ) {}

  request(): void {
    if (this.requested || this.cancelled) return;
    this.requested = true;
    this.handle = this.requestFrame(this.run);
  }

  /** Takes requests again after a cancel (a view mounted anew, as strict mode does at once). */
  resume(): void {
    this.cancelled = false;
  }

  cancel(): void {
    this.cancelled = true;
    if (this.handle !== null) this.cancelFrame(this.handle);
    this.handle = null;
  }

  private readonly run = (): void => {
    this.requested = false;
    this.handle = null;
    if (!this.cancelled) this.draw();
  };
}
