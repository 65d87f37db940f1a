// The full page's one client of the core, created on first use, with the connection rules of
// this interface (the default ones). In the shell a failed link is asked after again every 2 s:
// the shell then tries to attach to or start the core once more.
import { CoreRpcClient, resolvePageCoreUrl } from "@velkora/web-core/api/client";
import { isInShell } from "@velkora/web-core/api/shell";
import { openCoreSocket } from "@velkora/web-core/api/workerSocket";

let sharedClient: CoreRpcClient | null = null;

/** The page's one client, created on first use. */
export function getCoreRpcClient(): CoreRpcClient {
  sharedClient ??= new CoreRpcClient({
    resolveUrl: resolvePageCoreUrl,
    openSocket: openCoreSocket,
    retryFailedResolve: isInShell(),
  });
  return sharedClient;
}
