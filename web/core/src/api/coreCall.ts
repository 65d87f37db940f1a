// The api objects' core calls: a failed call is logged once more as "ipc.invoke_failed", with the
// method and the fields worth logging, and passed on to the view unchanged.
import { logger, type LogFields } from "./logger";

export async function loggedCoreCall<T>(method: string, fields: LogFields, call: () => Promise<T>): Promise<T> {
  try {
    return await call();
  } catch (error) {
    logger.error("ipc.invoke_failed", { command: method, ...fields }, error);
    throw error;
  }
}
