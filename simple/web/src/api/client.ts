// The simple page's one client of the core, with the connection rules of this interface: an
// address that cannot be learned leaves the state as it was, every state is announced (also the
// same one again), and no frame-colour event reaches the page.
import { CoreRpcClient, resolvePageCoreUrl, type CoreRpcClientOptions } from "@velkora/web-core/api/client";
import { openCoreSocket } from "@velkora/web-core/api/workerSocket";

export type { ConnectionState, ConnectionStateName, SocketLike } from "@velkora/web-core/api/client";
export {
  BROWSER_MODE_WS_REQUIRED,
  RECONNECT_DELAY_MS,
  REQUEST_TIMEOUT_MS,
  WS_CLOSED,
  WS_CONNECTION_FAILED,
} from "@velkora/web-core/api/client";

export const SIMPLE_CONNECTION_RULES = {
  announceWhileResolving: false,
  announceRepeats: true,
  dropLedFrames: true,
} as const;

/** A client of the core with this interface's rules. */
export function createCoreClient(options: Omit<CoreRpcClientOptions, "rules">): CoreRpcClient {
  return new CoreRpcClient({ ...options, rules: SIMPLE_CONNECTION_RULES });
}

let pageClient: CoreRpcClient | null = null;

/** The page's one core client, created on first use. */
export function coreClient(): CoreRpcClient {
  pageClient ??= createCoreClient({ resolveUrl: resolvePageCoreUrl, openSocket: openCoreSocket });
  return pageClient;
}
