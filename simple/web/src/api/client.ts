// The page's one JSON-RPC 2.0 client of the core, over one WebSocket. Calls and listener
// registrations open the connection; a lost connection fails what is pending and is tried again
// every two seconds, without end, at the address learned first. Request ids start at 1 and are
// never reset; listeners belong to the client and keep working across reconnects.
import {
  WS_CLOSED,
  WS_CONNECTION_FAILED,
  browserModeCoreUrl,
  type ConnectionState,
  type SocketLike,
} from "@velkora/web/api/client";
import { asError, invokeShell, isInShell } from "@velkora/web/api/shell";
import type { CoreWsConnectionInfo } from "@velkora/web/api/types";
import { isLedFrameText } from "@velkora/web/api/ledFrameText";
import { openCoreSocket } from "@velkora/web/api/workerSocket";

export type { ConnectionState, ConnectionStateName, SocketLike } from "@velkora/web/api/client";
export { BROWSER_MODE_WS_REQUIRED, WS_CLOSED, WS_CONNECTION_FAILED } from "@velkora/web/api/client";

export const REQUEST_TIMEOUT_MS = 30_000;
export const RECONNECT_DELAY_MS = 2_000;


export interface CoreClientOptions {
  /** Gives the core's WebSocket address. */
  resolveUrl: () => Promise<string>;
  /** Opens a socket to the address. */
  openSocket: (url: string) => SocketLike;
}

type Callback = (data: unknown) => void;

interface Pending {
  resolve: (value: unknown) => void;
  reject: (error: Error) => void;
  timer: ReturnType<typeof setTimeout>;
}

export class CoreClient {
  private readonly options: CoreClientOptions;
  private socket: SocketLike | null = null;
  private attempt: Promise<SocketLike> | null = null;
  private url: string | null = null;
  private counter = 0;
  private readonly pending = new Map<number, Pending>();
  private readonly listeners = new Map<string, Set<Callback>>();
  private readonly stateCallbacks = new Set<(state: ConnectionState) => void>();
  private state: ConnectionState = { state: "disconnected", url: null };
  private retryTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(options: CoreClientOptions) {
    this.options = options;
  }

  /** Sends one request; gives the reply's result or fails with its error text. */
  async call<T = unknown>(method: string, params?: object): Promise<T> {
    const socket = await this.connect();
    const id = ++this.counter;
    const text = JSON.stringify({ jsonrpc: "2.0", method, params: params ?? {}, id });
    return new Promise<T>((resolve, reject) => {
      const timer = setTimeout(() => {
        if (this.pending.delete(id)) reject(new Error(`RPC timeout: ${method}`));
      }, REQUEST_TIMEOUT_MS);
      this.pending.set(id, { resolve: resolve as (value: unknown) => void, reject, timer });
      try {
        socket.send(text);
      } catch (error) {
        clearTimeout(timer);
        this.pending.delete(id);
        reject(asError(error));
      }
    });
  }

  /** Connects, then adds the callback of an event; gives the operation that removes it again. */
  async listen<T = unknown>(event: string, callback: (data: T) => void): Promise<() => void> {
    await this.connect();
    let set = this.listeners.get(event);
    if (!set) {
      set = new Set();
      this.listeners.set(event, set);
    }
    const entry = callback as Callback;
    set.add(entry);
    return () => {
      const current = this.listeners.get(event);
      if (!current) return;
      current.delete(entry);
      if (current.size === 0) this.listeners.delete(event);
    };
  }

  /** Adds a callback of every connection-state change; it is not called with the current state. */
  onConnectionStateChange(callback: (state: ConnectionState) => void): () => void {
    this.stateCallbacks.add(callback);
    return () => {
      this.stateCallbacks.delete(callback);
    };
  }

  getConnectionState(): ConnectionState {
    return this.state;
  }

  private setState(state: ConnectionState["state"], url: string | null): void {
    this.state = { state, url };
    for (const callback of [...this.stateCallbacks]) {
      try {
        callback(this.state);
      } catch {
        // One failing view does not keep the others from hearing the change.
      }
    }
  }

  private connect(): Promise<SocketLike> {
    if (this.socket) return Promise.resolve(this.socket);
    if (this.attempt) return this.attempt;
    const attempt = this.open();
    this.attempt = attempt;
    attempt.catch(() => {
      if (this.attempt === attempt) this.attempt = null;
    });
    return attempt;
  }

  private async open(): Promise<SocketLike> {
    let url = this.url;
    if (url === null) {
      try {
        url = await this.options.resolveUrl();
      } catch (error) {
        // Nothing was opened: the state stays and no retry is planned.
        throw asError(error);
      }
      this.url = url;
    }
    const target = url;
    this.setState("connecting", target);
    return new Promise<SocketLike>((resolve, reject) => {
      let socket: SocketLike;
      try {
        socket = this.options.openSocket(target);
      } catch {
        this.attempt = null;
        this.setState("disconnected", target);
        reject(new Error(WS_CONNECTION_FAILED));
        this.scheduleRetry();
        return;
      }
      let opened = false;
      let closed = false;
      socket.onmessage = (event) => this.receive(event.data);
      socket.onopen = () => {
        if (closed) return;
        opened = true;
        this.socket = socket;
        this.attempt = null;
        this.setState("connected", target);
        resolve(socket);
      };
      socket.onerror = () => {
        if (opened || closed) return;
        this.attempt = null;
        this.setState("disconnected", target);
        reject(new Error(WS_CONNECTION_FAILED));
      };
      socket.onclose = () => {
        if (closed) return;
        closed = true;
        if (!opened) {
          this.attempt = null;
          reject(new Error(WS_CONNECTION_FAILED));
        }
        this.closed(socket);
      };
    });
  }

  private closed(socket: SocketLike): void {
    if (this.socket === socket) this.socket = null;
    this.setState("disconnected", this.url);
    for (const [id, call] of [...this.pending]) {
      this.pending.delete(id);
      clearTimeout(call.timer);
      call.reject(new Error(WS_CLOSED));
    }
    this.scheduleRetry();
  }

  private scheduleRetry(): void {
    if (this.retryTimer !== null) return;
    this.retryTimer = setTimeout(() => {
      this.retryTimer = null;
      this.connect().catch(() => undefined);
    }, RECONNECT_DELAY_MS);
  }

  private receive(data: unknown): void {
    if (typeof data !== "string") return;
    if (isLedFrameText(data)) return;
    let message: unknown;
    try {
      message = JSON.parse(data);
    } catch {
      return;
    }
    if (message === null || typeof message !== "object" || Array.isArray(message)) return;
    const frame = message as Record<string, unknown>;
    if (frame.id !== undefined && frame.id !== null) {
      const call = typeof frame.id === "number" ? this.pending.get(frame.id) : undefined;
      if (!call) return;
      this.pending.delete(frame.id as number);
      clearTimeout(call.timer);
      const error = frame.error;
      if (error !== undefined && error !== null) {
        const text = typeof error === "object" ? (error as { message?: unknown }).message : error;
        call.reject(new Error(typeof text === "string" ? text : String(text)));
      } else {
        call.resolve(frame.result === undefined ? null : frame.result);
      }
      return;
    }
    if (frame.method !== "event" || frame.params === null || typeof frame.params !== "object") return;
    const params = frame.params as { event?: unknown; data?: unknown };
    if (typeof params.event !== "string" || params.event === "") return;
    const set = this.listeners.get(params.event);
    if (!set) return;
    for (const callback of [...set]) {
      try {
        callback(params.data);
      } catch {
        // A failing view does not keep the other listeners from the event.
      }
    }
  }
}

async function resolvePageUrl(): Promise<string> {
  if (isInShell()) {
    const info = await invokeShell<CoreWsConnectionInfo>("get_core_ws_connection");
    return info.wsUrl;
  }
  return browserModeCoreUrl(globalThis.location?.search ?? "");
}

let pageClient: CoreClient | null = null;

/** The page's one core client, created on first use. */
export function coreClient(): CoreClient {
  pageClient ??= new CoreClient({
    resolveUrl: resolvePageUrl,
    openSocket: openCoreSocket,
  });
  return pageClient;
}
