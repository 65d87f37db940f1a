// The client of the core's LED edit preview: while a layout dialog is open it lights the LEDs
// under edit on the real device. Every call of one dialog goes through one serial queue, so the
// core sees begin, updates, keep-alives and end in the order the page issued them. A session has
// at most one keep-alive waiting; after a lost connection comes back, each session begins anew
// and shows its last payload again (the core forgot it with the connection).
import type { Color, ConnectionState, LedEditSession } from "../../api";

export interface PreviewPayload {
  offset: number;
  colors: Color[];
}

const RED: Color = { r: 255, g: 0, b: 0 };
const GREEN: Color = { r: 0, g: 255, b: 0 };
const BLACK: Color = { r: 0, g: 0, b: 0 };

export const KEEPALIVE_MS = 1_000;

/** The payload of `count` LEDs from `offset` on: the ends red, the LEDs between green. */
export function buildPayload(offset: number, count: number): PreviewPayload | null {
  const from = Math.max(0, Math.floor(offset));
  const n = Math.max(0, Math.floor(count));
  if (n === 0) return null;
  const colors = Array.from({ length: n }, (_, index) => ({ ...(index === 0 || index === n - 1 ? RED : GREEN) }));
  return { offset: from, colors };
}

export function samePayload(a: PreviewPayload | null, b: PreviewPayload | null): boolean {
  if (a === null || b === null) return a === b;
  if (a.offset !== b.offset || a.colors.length !== b.colors.length) return false;
  return a.colors.every((color, index) => {
    const other = b.colors[index] as Color;
    return color.r === other.r && color.g === other.g && color.b === other.b;
  });
}

/** A chain of asynchronous steps: each one starts when the previous one has settled. */
export class CallQueue {
  private tail: Promise<void> = Promise.resolve();

  push(step: () => Promise<unknown> | void, onError?: (error: unknown) => void): Promise<void> {
    const run = this.tail.then(async () => {
      try {
        await step();
      } catch (error) {
        onError?.(error);
      }
    });
    this.tail = run;
    return run;
  }

  /** Settles once every step queued so far has run. */
  idle(): Promise<void> {
    return this.tail;
  }
}

export function newSessionId(): string {
  const uuid = globalThis.crypto?.randomUUID;
  if (typeof uuid === "function") return uuid.call(globalThis.crypto);
  return `preview-${Date.now()}-${Math.random().toString(36).slice(2, 10).padEnd(8, "0")}`;
}

export interface PreviewCalls {
  beginLedEditPreview(session: LedEditSession): Promise<void>;
  updateLedEditPreview(request: LedEditSession & PreviewPayload): Promise<void>;
  keepaliveLedEditPreview(session: LedEditSession): Promise<void>;
  endLedEditPreview(session: LedEditSession): Promise<void>;
}

export interface PreviewClientOptions {
  /** Logs a failed call (not a failed end). */
  onError(error: unknown): void;
  sessionId?: () => string;
  setInterval?: (run: () => void, ms: number) => unknown;
  clearInterval?: (timer: unknown) => void;
  /** The core connection, followed while a session runs. */
  connection?: { onConnectionStateChange(subscriber: (state: ConnectionState) => void): () => void };
}

interface Session {
  params: LedEditSession;
  last: PreviewPayload | null;
  keepAliveWaiting: boolean;
}

export class PreviewClient {
  readonly queue = new CallQueue();
  private readonly sessions = new Map<string, Session>();
  private timer: unknown = null;
  private stopFollowing: (() => void) | null = null;

  constructor(
    private readonly calls: PreviewCalls,
    private readonly options: PreviewClientOptions,
  ) {}

  private queued(step: () => Promise<unknown> | void): void {
    void this.queue.push(step, (error) => this.options.onError(error));
  }

  /** Begins a session for the output with a fresh id, in place of the output's current one. */
  start(port: string, outputId: string): void {
    const params: LedEditSession = { port, outputId, sessionId: (this.options.sessionId ?? newSessionId)() };
    this.sessions.set(outputId, { params, last: null, keepAliveWaiting: false });
    this.queued(() => this.calls.beginLedEditPreview(params));
    if (this.timer === null) {
      const every = this.options.setInterval ?? ((run, ms) => globalThis.setInterval(run, ms));
      this.timer = every(() => this.keepAlive(), KEEPALIVE_MS);
    }
    if (this.stopFollowing === null && this.options.connection) {
      let lost = false;
      this.stopFollowing = this.options.connection.onConnectionStateChange((state) => {
        if (state.state !== "connected") lost = true;
        else if (lost) {
          lost = false;
          this.resume();
        }
      });
    }
  }

  /** Queues a keep-alive for every session that has none waiting. */
  keepAlive(): void {
    for (const session of this.sessions.values()) {
      if (session.keepAliveWaiting) continue;
      session.keepAliveWaiting = true;
      this.queued(async () => {
        try {
          if (this.sessions.get(session.params.outputId) === session) await this.calls.keepaliveLedEditPreview(session.params);
        } finally {
          session.keepAliveWaiting = false;
        }
      });
    }
  }

  /** Begins every session again, each showing its last payload. */
  resume(): void {
    for (const [outputId, session] of [...this.sessions]) {
      this.start(session.params.port, outputId);
      this.send(outputId, session.last);
    }
  }

  /** Shows the payload on the output, unless it shows that already. */
  send(outputId: string, payload: PreviewPayload | null): void {
    const session = this.sessions.get(outputId);
    if (!session || samePayload(session.last, payload)) return;
    const params = session.params;
    const current = () => this.sessions.get(outputId)?.params.sessionId === params.sessionId;
    if (payload === null) {
      session.last = null;
      this.queued(() => (current() ? this.calls.updateLedEditPreview({ ...params, offset: 0, colors: [] }) : undefined));
      return;
    }
    // A shorter payload than the last one is padded with black up to where the last one ended,
    // so that the old tail goes dark.
    const previous = session.last;
    const colors = [...payload.colors];
    if (previous !== null) {
      const previousEnd = previous.offset + previous.colors.length;
      while (payload.offset + colors.length < previousEnd) colors.push({ ...BLACK });
    }
    session.last = payload;
    this.queued(() =>
      current() ? this.calls.updateLedEditPreview({ ...params, offset: payload.offset, colors }) : undefined,
    );
  }

  /** Ends every session; a failed end is not logged. */
  endAll(): void {
    if (this.timer !== null) {
      (this.options.clearInterval ?? ((timer) => globalThis.clearInterval(timer as ReturnType<typeof setInterval>)))(
        this.timer,
      );
      this.timer = null;
    }
    this.stopFollowing?.();
    this.stopFollowing = null;
    const ended = [...this.sessions.values()].map((session) => session.params);
    this.sessions.clear();
    for (const params of ended) void this.queue.push(() => this.calls.endLedEditPreview(params));
  }

  get active(): boolean {
    return this.sessions.size > 0;
  }
}
