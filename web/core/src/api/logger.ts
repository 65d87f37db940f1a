// The page's log: every entry is one JSON record {msg, ctx: {sessionId, ...fields}, err?} handed
// at its level to the shell's log service, which writes it into the shell's log files. In
// Browser mode the records go to the browser console, unless the page drops them
// (setBrowserModeConsole). A record that cannot be delivered is dropped, silently.
import { shellBridge } from "./shell";

export type LogFields = Record<string, unknown>;

export const LOG_LEVELS = { trace: 1, debug: 2, info: 3, warn: 4, error: 5 } as const;
export type LogLevelName = keyof typeof LOG_LEVELS;

function makeSessionId(): string {
  const cryptoService = (globalThis as { crypto?: { randomUUID?: () => string } }).crypto;
  if (cryptoService && typeof cryptoService.randomUUID === "function") {
    try {
      return cryptoService.randomUUID();
    } catch {
      // fall through to the time-based id
    }
  }
  return `session_${Date.now()}_${Math.random().toString(16).slice(2)}`;
}

/** One id per page load, first in every record's ctx. */
export const sessionId = makeSessionId();

function isPlainObject(value: object): boolean {
  const proto: unknown = Object.getPrototypeOf(value);
  return proto === Object.prototype || proto === null;
}

/**
 * The JSON-ready form of a value: an error becomes {name, message, stack, cause} (the cause in the
 * same form, absent when there is none), a big integer its decimal text, any other object its own
 * JSON copy (with errors inside converted), or its text form when it cannot be copied.
 */
export function serializeError(value: unknown, seen: WeakSet<object> = new WeakSet()): unknown {
  if (typeof value === "bigint") return value.toString();
  if (value === null || typeof value !== "object") {
    return typeof value === "function" || typeof value === "symbol" ? String(value) : value;
  }
  if (seen.has(value)) return "[Circular]";
  seen.add(value);
  try {
    if (value instanceof Error) {
      const out: Record<string, unknown> = { name: value.name, message: value.message, stack: value.stack };
      if (value.cause !== undefined) out.cause = serializeError(value.cause, seen);
      return out;
    }
    if (Array.isArray(value)) return value.map((item) => serializeError(item, seen));
    if (!isPlainObject(value)) {
      try {
        return JSON.parse(JSON.stringify(value, (_key, inner: unknown) =>
          typeof inner === "bigint" ? inner.toString() : inner)) as unknown;
      } catch {
        return String(value);
      }
    }
    const out: Record<string, unknown> = {};
    for (const [key, inner] of Object.entries(value)) out[key] = serializeError(inner, seen);
    return out;
  } finally {
    seen.delete(value);
  }
}

/** The text of one log record. */
export function formatLogRecord(msg: string, fields?: LogFields, error?: unknown): string {
  try {
    const record: Record<string, unknown> = {
      msg,
      ctx: serializeError({ sessionId, ...(fields ?? {}) }),
    };
    if (error !== undefined) record.err = serializeError(error);
    return JSON.stringify(record);
  } catch {
    return JSON.stringify({ msg: "Failed to serialize log payload" });
  }
}

const consoleMethods: Record<LogLevelName, (...args: unknown[]) => void> = {
  trace: (...args) => console.debug(...args),
  debug: (...args) => console.debug(...args),
  info: (...args) => console.info(...args),
  warn: (...args) => console.warn(...args),
  error: (...args) => console.error(...args),
};

let browserModeConsole = true;

/** Whether records go to the browser console in Browser mode (else they are dropped there). */
export function setBrowserModeConsole(on: boolean): void {
  browserModeConsole = on;
}

function write(level: LogLevelName, msg: string, fields?: LogFields, error?: unknown): void {
  try {
    const bridge = shellBridge();
    if (!bridge && !browserModeConsole) return;
    const message = formatLogRecord(msg, fields, error);
    if (!bridge) {
      consoleMethods[level](message);
      return;
    }
    bridge.invoke("log.log", { level: LOG_LEVELS[level], message }).catch(() => undefined);
  } catch {
    // A log entry that cannot be delivered is lost; the caller goes on.
  }
}

export const logger = {
  trace: (msg: string, fields?: LogFields) => write("trace", msg, fields),
  debug: (msg: string, fields?: LogFields) => write("debug", msg, fields),
  info: (msg: string, fields?: LogFields) => write("info", msg, fields),
  warn: (msg: string, fields?: LogFields) => write("warn", msg, fields),
  error: (msg: string, fields?: LogFields, error?: unknown) => write("error", msg, fields, error),
};

let loggingInstalled = false;

/** Installs the page's global error hooks and writes the start entry (once per page). */
export function initLogging(): void {
  if (loggingInstalled || typeof window === "undefined") return;
  loggingInstalled = true;
  window.addEventListener("error", (event: ErrorEvent) => {
    logger.error(
      "window.error",
      { message: event.message, filename: event.filename, lineno: event.lineno, colno: event.colno },
      event.error,
    );
  });
  window.addEventListener("unhandledrejection", (event: PromiseRejectionEvent) => {
    logger.error("window.unhandledrejection", undefined, event.reason);
  });
  logger.info("frontend.start", { mode: "production", ua: navigator.userAgent });
}
