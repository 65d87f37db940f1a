// The LED count dialog's preview on the real device: one edit session per output, kept alive every
// second, showing the counted LEDs (red at both ends, green between). Every call runs through one
// chain, strictly one after the other, so that a session's begin precedes its updates and its end
// follows them.
import type { Color } from "../api/types";

export const KEEPALIVE_MS = 1000;

const RED: Color = { r: 255, g: 0, b: 0 };
const GREEN: Color = { r: 0, g: 255, b: 0 };
const BLACK: Color = { r: 0, g: 0, b: 0 };

export interface Preview {
  offset: number;
  colors: Color[];
}

/** The colours that show a count of n LEDs; none for 0. */
export function previewPattern(count: number): Preview | null {
  const n = Math.max(0, Math.floor(count));
  if (n === 0) return null;
  if (n === 1) return { offset: 0, colors: [RED] };
  const colors = Array.from({ length: n }, (_, i) => (i === 0 || i === n - 1 ? RED : GREEN));
  return { offset: 0, colors };
}

function samePreview(a: Preview | null, b: Preview | null): boolean {
  if (!a || !b) return a === b;
  return (
    a.offset === b.offset &&
    a.colors.length === b.colors.length &&
    a.colors.every((c, i) => c.r === b.colors[i]?.r && c.g === b.colors[i]?.g && c.b === b.colors[i]?.b)
  );
}

/** The colours sent for a wanted preview: a shorter preview is padded with black over what was lit before. */
export function previewToSend(wanted: Preview | null, last: Preview | null): Preview | null {
  if (!wanted) return last ? { offset: 0, colors: last.colors.map(() => BLACK) } : null;
  if (last && last.colors.length > wanted.colors.length) {
    return { offset: wanted.offset, colors: [...wanted.colors, ...last.colors.slice(wanted.colors.length).map(() => BLACK)] };
  }
  return wanted;
}

export interface PreviewSession {
  port: string;
  outputId: string;
  sessionId: string;
}

export interface PreviewBackend {
  begin: (session: PreviewSession) => Promise<void>;
  keepalive: (session: PreviewSession) => Promise<void>;
  update: (session: PreviewSession & Preview) => Promise<void>;
  end: (session: PreviewSession) => Promise<void>;
  onFailure: (error: unknown) => void;
  newSessionId?: () => string;
  setInterval?: (run: () => void, ms: number) => unknown;
  clearInterval?: (timer: unknown) => void;
}

export function newSessionId(): string {
  const crypto = globalThis.crypto as Crypto | undefined;
  if (crypto && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const random = Array.from({ length: 8 }, () => Math.floor(Math.random() * 36).toString(36)).join("");
  return `preview-${Date.now()}-${random}`;
}

export class LedPreview {
  private readonly backend: PreviewBackend;
  private sessions = new Map<string, PreviewSession>();
  /** What each output shows now (the last preview sent), as the wanted counts were laid out. */
  private lastWanted = new Map<string, Preview | null>();
  private lastSent = new Map<string, Preview | null>();
  private chain: Promise<void> = Promise.resolve();
  private timer: unknown = null;
  /** The sessions whose keep-alive is queued or running: a slow core gets no pile of them. */
  private keepingAlive = new Set<PreviewSession>();

  constructor(backend: PreviewBackend) {
    this.backend = backend;
  }

  /** Runs a call after every call queued before it, whatever became of them. */
  private queue(call: () => Promise<void>, ignoreFailure = false): Promise<void> {
    const run = () =>
      call().catch((error: unknown) => {
        if (!ignoreFailure) this.backend.onFailure(error);
      });
    this.chain = this.chain.then(run, run);
    return this.chain;
  }

  /** Starts one session per output (ending any sessions that run). */
  start(port: string, outputIds: readonly string[]): void {
    this.stop();
    this.lastWanted.clear();
    this.lastSent.clear();
    const makeId = this.backend.newSessionId ?? newSessionId;
    for (const outputId of outputIds) {
      const session = { port, outputId, sessionId: makeId() };
      this.sessions.set(outputId, session);
      void this.queue(() => this.backend.begin(session));
    }
    if (this.sessions.size > 0) {
      const every = this.backend.setInterval ?? ((run: () => void, ms: number) => setInterval(run, ms));
      this.timer = every(() => {
        for (const session of this.sessions.values()) {
          if (this.keepingAlive.has(session)) continue;
          this.keepingAlive.add(session);
          void this.queue(() => this.backend.keepalive(session).finally(() => this.keepingAlive.delete(session)));
        }
      }, KEEPALIVE_MS);
    }
  }

  stop(): void {
    if (this.timer !== null) {
      const clear = this.backend.clearInterval ?? ((timer: unknown) => clearInterval(timer as ReturnType<typeof setInterval>));
      clear(this.timer);
      this.timer = null;
    }
    const old = [...this.sessions.values()];
    this.sessions.clear();
    this.lastWanted.clear();
    this.lastSent.clear();
    for (const session of old) void this.queue(() => this.backend.end(session), true);
  }

  /** Shows a count on an output, unless it already shows that count. */
  show(outputId: string, count: number): void {
    const session = this.sessions.get(outputId);
    if (!session) return;
    const wanted = previewPattern(count);
    const shown = this.lastWanted.has(outputId) ? (this.lastWanted.get(outputId) ?? null) : null;
    if (samePreview(wanted, shown)) return;
    const before = this.lastSent.get(outputId) ?? null;
    const send = previewToSend(wanted, before);
    this.lastWanted.set(outputId, wanted);
    // What stays lit after this update: the wanted preview itself (black cells are dark again).
    this.lastSent.set(outputId, wanted);
    if (!send) return;
    void this.queue(async () => {
      if (this.sessions.get(outputId) !== session) return;
      await this.backend.update({ ...session, ...send });
    });
  }

  /** Resolves once every call queued so far has finished. */
  idle(): Promise<void> {
    return this.chain;
  }
}
