// Sends the newest value of a setting that changes while the user drags: one request at a time,
// the newest value next, and nothing for a value equal to the last one sent.
import { useEffect, useRef } from "react";

export interface LiveValueSenderOptions<T> {
  areEqual?: (a: T, b: T) => boolean;
  onError?: (error: unknown) => void;
}

export class LiveValueSender<T> {
  private send: (value: T) => Promise<unknown>;
  private intervalMs: number;
  private options: LiveValueSenderOptions<T>;
  private pending: { value: T } | null = null;
  private inFlight = false;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private lastSent: { value: T } | null = null;
  /** Counts the sends begun; only the newest one begun sets the last value sent. */
  private begun = 0;

  constructor(send: (value: T) => Promise<unknown>, intervalMs = 0, options: LiveValueSenderOptions<T> = {}) {
    this.send = send;
    this.intervalMs = Math.max(0, intervalMs);
    this.options = options;
  }

  /** Takes the latest send operation, interval and options. */
  update(send: (value: T) => Promise<unknown>, intervalMs = 0, options: LiveValueSenderOptions<T> = {}): void {
    this.send = send;
    this.intervalMs = Math.max(0, intervalMs);
    this.options = options;
  }

  schedule(value: T, { force = false }: { force?: boolean } = {}): void {
    if (!force && this.lastSent && this.equal(value, this.lastSent.value)) return;
    this.pending = { value };
    if (force) {
      this.clearTimer();
      void this.flush();
    } else if (this.intervalMs === 0) {
      if (!this.inFlight) {
        this.clearTimer();
        void this.flush();
      }
    } else if (this.timer === null) {
      this.startTimer();
    }
  }

  /**
   * Sends `value` at once as the final one: what waits is dropped, and once it is through the
   * value counts as the last one sent, also over a live send still running (which the core got
   * first, in order on its one connection). Fails with the send's error, which `onError` does not
   * see: the caller reports a failed commit itself.
   */
  async commit(value: T): Promise<void> {
    this.cancel();
    const ticket = ++this.begun;
    await this.send(value);
    if (ticket === this.begun) this.lastSent = { value };
  }

  /** Forgets what waits; a request already running still completes. */
  cancel(): void {
    this.clearTimer();
    this.pending = null;
  }

  private equal(a: T, b: T): boolean {
    return this.options.areEqual ? this.options.areEqual(a, b) : Object.is(a, b);
  }

  private clearTimer(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private startTimer(): void {
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.flush();
    }, this.intervalMs);
  }

  private async flush(): Promise<void> {
    if (this.inFlight || !this.pending) return;
    const { value } = this.pending;
    this.pending = null;
    this.inFlight = true;
    const ticket = ++this.begun;
    try {
      await this.send(value);
      if (ticket === this.begun) this.lastSent = { value };
    } catch (error) {
      try {
        this.options.onError?.(error);
      } catch {
        // a failing report changes nothing here
      }
    } finally {
      this.inFlight = false;
    }
    if (this.pending && this.timer === null) this.startTimer();
  }
}

/** A sender that lives as long as the calling view and cancels itself when the view goes. */
export function useLiveValueSender<T>(
  send: (value: T) => Promise<unknown>,
  intervalMs = 0,
  options: LiveValueSenderOptions<T> = {},
): LiveValueSender<T> {
  const ref = useRef<LiveValueSender<T> | null>(null);
  ref.current ??= new LiveValueSender(send, intervalMs, options);
  ref.current.update(send, intervalMs, options);
  useEffect(() => {
    const sender = ref.current;
    return () => sender?.cancel();
  }, []);
  return ref.current;
}
