// The page's log: each record is the JSON text {msg, ctx: {sessionId, ...context}, err?}, handed at
// its level to the shell's log facility. Without the shell (Browser mode) there is no facility and
// records are dropped; a record that cannot be delivered is dropped too, silently.
import { LOG_LEVELS, formatLogRecord, type LogFields, type LogLevelName } from "@velkora/web/api/logger";
import { shellBridge } from "@velkora/web/api/shell";

export { formatLogRecord, sessionId, type LogFields } from "@velkora/web/api/logger";

function write(level: LogLevelName, msg: string, context?: LogFields, error?: unknown): void {
  try {
    const bridge = shellBridge();
    if (!bridge) return;
    const message = formatLogRecord(msg, context, error);
    bridge.invoke("log.log", { level: LOG_LEVELS[level], message }).catch(() => undefined);
  } catch {
    // Dropped: logging never fails its caller.
  }
}

export const logger = {
  trace: (msg: string, context?: LogFields) => write("trace", msg, context),
  debug: (msg: string, context?: LogFields) => write("debug", msg, context),
  info: (msg: string, context?: LogFields) => write("info", msg, context),
  warn: (msg: string, context?: LogFields) => write("warn", msg, context),
  error: (msg: string, context?: LogFields, error?: unknown) => write("error", msg, context, error),
};

let installed = false;

/** Installs the capture of uncaught page errors and writes the start record; once per page. */
export function initLogging(): void {
  if (installed || typeof window === "undefined") return;
  installed = true;
  window.addEventListener("error", (event: ErrorEvent) => {
    logger.error(
      "window.error",
      { message: event.message, filename: event.filename, lineno: event.lineno, colno: event.colno },
      event.error,
    );
  });
  window.addEventListener("unhandledrejection", (event: PromiseRejectionEvent) => {
    logger.error("window.unhandledrejection", {}, event.reason);
  });
  logger.info("frontend.start", { mode: "production", ua: navigator.userAgent });
}
