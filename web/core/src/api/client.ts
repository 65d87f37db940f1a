// The page's one JSON-RPC 2.0 client of the core, over one WebSocket. Concurrent callers share
// one connection attempt; a closed connection fails what is pending and is tried again every two
// seconds, always at the address resolved first. Each page makes its one client with the
// connection rules it keeps (ConnectionRules).
import { earlyCalls, type EarlyOutcome } from "./earlyCalls";
import { isLedFrameText, ledFramePort } from "./ledFrameText";
import { logger } from "./logger";
import type { CoreEvent, CoreEvents, CoreMethod, MethodParams, MethodResult } from "./methods";
import { asError, invokeShell, isInShell } from "./shell";
import { replyErrorText, type SocketLike, type WantedLedFrames } from "./socket";
import type { CoreWsConnectionInfo } from "./types";

export type { SocketLike, WantedLedFrames } from "./socket";

export type ConnectionStateName = "disconnected" | "connecting" | "connected";

export interface ConnectionState {
  state: ConnectionStateName;
  url: string | null;
  /**
   * Why the core's address could not be learned (the shell's or Browser mode's text), while the
   * last try failed and until an address is learned.
   */
  error?: string;
}

export const REQUEST_TIMEOUT_MS = 30_000;
export const RECONNECT_DELAY_MS = 2_000;

export const BROWSER_MODE_WS_REQUIRED =
  "Browser mode requires ?ws=ws://127.0.0.1:<port> to connect to a running Core instance.";
export const BROWSER_MODE_WS_LOOPBACK_ONLY =
  "Browser mode accepts only a ws:// address on 127.0.0.1, [::1] or localhost";
export const WS_CONNECTION_FAILED = "WebSocket connection failed";
export const WS_CLOSED = "WebSocket closed";

export interface CallOptions {
  /** The answer limit of this call; REQUEST_TIMEOUT_MS when not given. */
  timeoutMs?: number;
  /**
   * Called with the result of a call that timed out but is answered later on the same connection
   * (so that the caller can undo what the core did, such as ending an import session).
   */
  onLateResult?: (result: unknown) => void;
}

/** How long the client still watches for the answer of a call that timed out. */
export const LATE_ANSWER_WATCH_MS = 10 * 60_000;

/** Where the two pages' clients differ in what they announce and hand over. */
export interface ConnectionRules {
  /**
   * Announce "connecting" before the address is resolved, and "disconnected" when it cannot be
   * (else an address that cannot be learned leaves the state as it was).
   */
  announceWhileResolving: boolean;
  /** Announce a state also when it is the one already announced. */
  announceRepeats: boolean;
  /** Drop every frame-colour event, also for a `listen` handler of "device-led-update". */
  dropLedFrames: boolean;
}

export const FULL_CONNECTION_RULES: ConnectionRules = {
  announceWhileResolving: true,
  announceRepeats: false,
  dropLedFrames: false,
};

export interface CoreRpcClientOptions {
  /** Gives the core's WebSocket address. */
  resolveUrl: () => Promise<string>;
  /** Opens a socket to the address. */
  openSocket: (url: string) => SocketLike;
  /** FULL_CONNECTION_RULES when not given. */
  rules?: ConnectionRules;
  /**
   * Ask for the address again 2 s after it could not be learned (the shell answers again after a
   * failed link); without it a failed address is asked for again only by the next call.
   */
  retryFailedResolve?: boolean;
}

const SOCKET_OPEN = 1;

type Handler = (data: unknown) => void;
export type LedFrameHandler = (port: string, text: string) => void;

interface PendingCall {
  resolve: (value: unknown) => void;
  reject: (error: Error) => void;
  timer: ReturnType<typeof setTimeout>;
  socket: SocketLike;
}

const LOOPBACK_HOSTS = new Set(["127.0.0.1", "[::1]", "localhost"]);

/** The core's address from a page query in Browser mode: only a ws:// address on the loopback. */
export function browserModeCoreUrl(search: string): string {
  const value = new URLSearchParams(search).get("ws")?.trim() ?? "";
  if (!value) throw new Error(BROWSER_MODE_WS_REQUIRED);
  let parsed: URL;
  try {
    parsed = new URL(value);
  } catch {
    throw new Error(BROWSER_MODE_WS_LOOPBACK_ONLY);
  }
  if (parsed.protocol !== "ws:" || !LOOPBACK_HOSTS.has(parsed.hostname.toLowerCase()) ||
      parsed.username !== "" || parsed.password !== "") {
    throw new Error(BROWSER_MODE_WS_LOOPBACK_ONLY);
  }
  return value;
}

/** The core's address: asked of the shell, or in Browser mode read from the page's `?ws=`. */
export async function resolvePageCoreUrl(): Promise<string> {
  if (isInShell()) {
    const info = await invokeShell<CoreWsConnectionInfo>("get_core_ws_connection");
    return info.wsUrl;
  }
  return browserModeCoreUrl(globalThis.location?.search ?? "");
}

// The outcome of an early call, within the call's answer limit.
function answerWithin(outcome: Promise<EarlyOutcome>, timeoutMs: number, method: string): Promise<EarlyOutcome> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(`RPC timeout: ${method}`)), timeoutMs);
  });
  return Promise.race([outcome, late]).finally(() => clearTimeout(timer));
}

export class CoreRpcClient {
  private readonly options: CoreRpcClientOptions;
  private readonly rules: ConnectionRules;
  private socket: SocketLike | null = null;
  private attempt: Promise<SocketLike> | null = null;
  private url: string | null = null;
  private counter = 0;
  private readonly pending = new Map<number, PendingCall>();
  private readonly handlers = new Map<string, Set<Handler>>();
  private readonly frameHandlers = new Set<LedFrameHandler>();
  private readonly subscribers = new Set<(state: ConnectionState) => void>();
  private state: ConnectionState = { state: "disconnected", url: null };
  private resolveError: string | null = null;
  private reconnectTimer: ReturnType<typeof setTimeout> | null = null;
  private attemptSocket: SocketLike | null = null;
  private readonly closedSockets = new WeakSet<SocketLike>();
  private readonly late = new Map<number, { onLate: (result: unknown) => void; timer: ReturnType<typeof setTimeout>; socket: SocketLike }>();
  private readonly wantedPorts = new Map<object, readonly string[]>();
  private readonly toldWanted = new WeakMap<SocketLike, string>();

  constructor(options: CoreRpcClientOptions) {
    this.options = options;
    this.rules = options.rules ?? FULL_CONNECTION_RULES;
  }

  /** Sends one request; gives the reply's result or fails with its error text. */
  async call<M extends CoreMethod>(method: M, params?: MethodParams<M>, options?: CallOptions): Promise<MethodResult<M>>;
  async call(method: string, params?: Record<string, unknown>, options?: CallOptions): Promise<unknown>;
  async call(method: string, params?: object, options: CallOptions = {}): Promise<unknown> {
    const socket = await this.ensureOpen();
    const early = earlyCalls.take(method, params);
    if (early !== undefined) {
      const outcome = await answerWithin(early, options.timeoutMs ?? REQUEST_TIMEOUT_MS, method);
      if (outcome.kind === "result") return outcome.value;
      if (outcome.kind === "error") throw new Error(outcome.message);
      // Nothing to take after all: the call goes to the core as any other.
      return this.call(method, params as Record<string, unknown> | undefined, options);
    }
    const id = ++this.counter;
    const text = JSON.stringify({ jsonrpc: "2.0", method, params: params ?? {}, id });
    const timeoutMs = options.timeoutMs ?? REQUEST_TIMEOUT_MS;
    return new Promise<unknown>((resolve, reject) => {
      const timer = setTimeout(() => {
        if (!this.pending.delete(id)) return;
        reject(new Error(`RPC timeout: ${method}`));
        const onLate = options.onLateResult;
        if (onLate) this.watchLate(id, onLate, socket);
      }, timeoutMs);
      this.pending.set(id, { resolve, reject, timer, socket });
      try {
        socket.send(text);
      } catch (error) {
        clearTimeout(timer);
        this.pending.delete(id);
        reject(asError(error));
      }
    });
  }

  /**
   * Registers a handler of a core event and makes sure the connection is open; gives the function
   * that removes the handler. A failed connection removes the handler again and fails.
   */
  async listen<E extends CoreEvent>(event: E, handler: (data: CoreEvents[E]) => void): Promise<() => void>;
  async listen(event: string, handler: Handler): Promise<() => void>;
  async listen(event: string, handler: Handler): Promise<() => void> {
    let set = this.handlers.get(event);
    if (!set) {
      set = new Set();
      this.handlers.set(event, set);
    }
    const added = !set.has(handler);
    set.add(handler);
    const remove = () => {
      const current = this.handlers.get(event);
      if (!current) return;
      current.delete(handler);
      if (current.size === 0) this.handlers.delete(event);
      this.tellWantedFrames();
    };
    this.tellWantedFrames();
    return this.openedOrRemoved(added, remove);
  }

  /**
   * Receives every "device-led-update" event as its port and unparsed text. While no `listen`
   * handler of that event exists, the client parses none of them: the receiver parses the frames
   * it draws (the text is that of the whole notification, as `parseLedFrame` reads it).
   */
  async listenLedFrames(handler: LedFrameHandler): Promise<() => void> {
    const added = !this.frameHandlers.has(handler);
    this.frameHandlers.add(handler);
    const remove = () => {
      this.frameHandlers.delete(handler);
    };
    return this.openedOrRemoved(added, remove);
  }

  /** Opens the connection and gives `remove`; when it cannot be opened, a handler just added is removed. */
  private async openedOrRemoved(added: boolean, remove: () => void): Promise<() => void> {
    try {
      await this.ensureOpen();
    } catch (error) {
      if (added) remove();
      throw error;
    }
    return remove;
  }

  private watchLate(id: number, onLate: (result: unknown) => void, socket: SocketLike): void {
    const timer = setTimeout(() => this.late.delete(id), LATE_ANSWER_WATCH_MS);
    this.late.set(id, { onLate, timer, socket });
  }

  /**
   * Sets the ports whose frames `owner` wants (an empty list: none). A socket that can filter the
   * frames hands over only those of the ports some owner wants, or every frame while a `listen`
   * handler of "device-led-update" exists; other sockets hand over every frame anyway.
   */
  wantLedFramePorts(owner: object, ports: readonly string[]): void {
    if (ports.length === 0) this.wantedPorts.delete(owner);
    else this.wantedPorts.set(owner, [...ports]);
    this.tellWantedFrames();
  }

  /** The frames the sockets are to hand over now. */
  wantedLedFrames(): WantedLedFrames {
    if (this.handlers.has("device-led-update") && !this.rules.dropLedFrames) return "all";
    const ports = new Set<string>();
    for (const list of this.wantedPorts.values()) for (const port of list) ports.add(port);
    return [...ports].sort();
  }

  private tellWantedFrames(): void {
    for (const socket of [this.socket, this.attemptSocket]) {
      if (socket !== null) this.tellSocketWantedFrames(socket);
    }
  }

  private tellSocketWantedFrames(socket: SocketLike): void {
    if (socket.wantLedFrames === undefined || this.closedSockets.has(socket)) return;
    const wanted = this.wantedLedFrames();
    const key = wanted === "all" ? "all" : JSON.stringify(wanted);
    if (this.toldWanted.get(socket) === key) return;
    this.toldWanted.set(socket, key);
    socket.wantLedFrames(wanted);
  }

  /** Adds a subscriber of connection changes (not called with the current state). */
  onConnectionStateChange(subscriber: (state: ConnectionState) => void): () => void {
    this.subscribers.add(subscriber);
    return () => {
      this.subscribers.delete(subscriber);
    };
  }

  getConnectionState(): ConnectionState {
    return this.state;
  }

  private announce(state: ConnectionStateName, url: string | null): void {
    const error = this.resolveError ?? undefined;
    if (!this.rules.announceRepeats && this.state.state === state && this.state.url === url && this.state.error === error)
      return;
    this.state = error === undefined ? { state, url } : { state, url, error };
    for (const subscriber of [...this.subscribers]) {
      try {
        subscriber(this.state);
      } catch (error) {
        logger.error("rpc.connection_subscriber_failed", { state }, error);
      }
    }
  }

  private ensureOpen(): Promise<SocketLike> {
    if (this.socket && this.socket.readyState === SOCKET_OPEN) return Promise.resolve(this.socket);
    // A socket that is closing counts as closed already; its close event changes nothing more.
    if (this.socket) this.handleClose(this.socket);
    if (this.attempt) return this.attempt;
    const attempt = this.connect();
    this.attempt = attempt;
    attempt.catch(() => {
      if (this.attempt === attempt) this.attempt = null;
    });
    return attempt;
  }

  private async connect(): Promise<SocketLike> {
    const announceResolving = this.rules.announceWhileResolving;
    if (announceResolving) this.announce("connecting", this.url ?? this.state.url);
    let url: string;
    try {
      url = this.url ?? (await this.options.resolveUrl());
    } catch (error) {
      const failure = asError(error);
      this.resolveError = failure.message;
      if (announceResolving) this.announce("disconnected", this.state.url);
      if (this.options.retryFailedResolve === true) this.scheduleReconnect();
      throw failure;
    }
    this.url = url;
    this.resolveError = null;
    this.announce("connecting", url);
    return new Promise<SocketLike>((resolve, reject) => {
      let socket: SocketLike;
      try {
        socket = this.options.openSocket(url);
      } catch {
        this.announce("disconnected", url);
        reject(new Error(WS_CONNECTION_FAILED));
        return;
      }
      this.attemptSocket = socket;
      let opened = false;
      socket.onmessage = (event) => this.handleText(event.data);
      this.tellSocketWantedFrames(socket);
      socket.onopen = () => {
        opened = true;
        this.socket = socket;
        this.attempt = null;
        this.attemptSocket = null;
        this.announce("connected", url);
        resolve(socket);
      };
      socket.onerror = () => {
        if (opened) return;
        this.announce("disconnected", url);
        reject(new Error(WS_CONNECTION_FAILED));
      };
      socket.onclose = () => {
        if (!opened) reject(new Error(WS_CONNECTION_FAILED));
        this.handleClose(socket);
      };
    });
  }

  private handleClose(socket: SocketLike): void {
    if (this.closedSockets.has(socket)) return;
    this.closedSockets.add(socket);
    if (this.socket === socket) this.socket = null;
    else if (this.socket !== null) return;
    if (this.attemptSocket === socket) {
      this.attempt = null;
      this.attemptSocket = null;
    }
    this.announce("disconnected", this.url);
    for (const [id, late] of [...this.late]) {
      if (late.socket !== socket) continue;
      this.late.delete(id);
      clearTimeout(late.timer);
    }
    for (const [id, call] of [...this.pending]) {
      if (call.socket !== socket) continue;
      this.pending.delete(id);
      clearTimeout(call.timer);
      call.reject(new Error(WS_CLOSED));
    }
    this.scheduleReconnect();
  }

  /** A new attempt in 2 s (one at a time), whose failure is ignored. */
  private scheduleReconnect(): void {
    if (this.reconnectTimer !== null) return;
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = null;
      this.ensureOpen().catch(() => undefined);
    }, RECONNECT_DELAY_MS);
  }

  private handOutLedFrame(text: string): void {
    if (this.frameHandlers.size === 0) return;
    const port = ledFramePort(text);
    if (port === null) return;
    for (const handler of [...this.frameHandlers]) {
      try {
        handler(port, text);
      } catch (error) {
        logger.error("rpc.event_handler_failed", { event: "device-led-update" }, error);
      }
    }
  }

  private handleText(data: unknown): void {
    const text = typeof data === "string" ? data : String(data);
    if (isLedFrameText(text)) {
      this.handOutLedFrame(text);
      if (this.rules.dropLedFrames || !this.handlers.has("device-led-update")) return;
    }
    let message: unknown;
    try {
      message = JSON.parse(text);
    } catch {
      return;
    }
    if (message === null || typeof message !== "object" || Array.isArray(message)) return;
    const record = message as Record<string, unknown>;
    if (record.id !== undefined && record.id !== null) {
      if (typeof record.id !== "number") return;
      const call = this.pending.get(record.id);
      if (!call) {
        const late = this.late.get(record.id);
        if (!late) return;
        this.late.delete(record.id);
        clearTimeout(late.timer);
        if (record.error === undefined || record.error === null) {
          try {
            late.onLate(record.result === undefined ? null : record.result);
          } catch (error) {
            logger.error("rpc.late_answer_handler_failed", { id: record.id }, error);
          }
        }
        return;
      }
      this.pending.delete(record.id);
      clearTimeout(call.timer);
      const error = record.error;
      if (error !== undefined && error !== null) {
        call.reject(new Error(replyErrorText(error)));
      } else {
        call.resolve(record.result === undefined ? null : record.result);
      }
      return;
    }
    if (record.method !== "event" || record.params === null || typeof record.params !== "object") return;
    const params = record.params as { event?: unknown; data?: unknown };
    if (typeof params.event !== "string" || params.event === "") return;
    const set = this.handlers.get(params.event);
    if (!set) return;
    for (const handler of [...set]) {
      try {
        handler(params.data);
      } catch (error) {
        logger.error("rpc.event_handler_failed", { event: params.event }, error);
      }
    }
  }
}

