// The simple page's log. Without the shell (Browser mode) there is no log facility, and records
// are dropped there.
import { setBrowserModeConsole } from "@velkora/web-core/api/logger";

setBrowserModeConsole(false);

export { formatLogRecord, initLogging, logger, sessionId, type LogFields } from "@velkora/web-core/api/logger";
