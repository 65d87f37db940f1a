// The full page's one client of the core, created on first use, with the connection rules of
// this interface (the default ones).
import { CoreRpcClient, resolvePageCoreUrl } from "@velkora/web-core/api/client";
import { openCoreSocket } from "@velkora/web-core/api/workerSocket";

let sharedClient: CoreRpcClient | null = null;

/** The page's one client, created on first use. */
export function getCoreRpcClient(): CoreRpcClient {
  sharedClient ??= new CoreRpcClient({ resolveUrl: resolvePageCoreUrl, openSocket: openCoreSocket });
  return sharedClient;
}
