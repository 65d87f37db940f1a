// The plugins-changed subscription, and the loads that follow the connection: every list of
// plugins or effects loads when its view is shown, again at every "connected" (a page that opened
// before its core loads once the core is there) and on the core's "plugins-changed" event.
import { useEffect, useRef } from "react";
import type { CoreRpcClient } from "@velkora/web-core/api/client";
import { listenOnEveryConnection, loadOnEveryConnection } from "@velkora/web-core/api/everyConnection";
import { getCoreRpcClient } from "./client";
import { logger } from "@velkora/web-core/api/logger";

/**
 * Subscribes `callback` to "plugins-changed" until the returned function is called. A failed
 * subscription is logged and made again at the next "connected"; one that completes after it was
 * ended never calls the callback and is removed at once.
 */
export function subscribePluginsChanged(callback: () => void, client: CoreRpcClient = getCoreRpcClient()): () => void {
  const followed = listenOnEveryConnection(client, "plugins-changed", () => callback(), (error) =>
    logger.error("plugins.changed_listen_failed", undefined, error),
  );
  return followed.end;
}

/** Calls the latest `callback` on every "plugins-changed" event while the calling view is shown. */
export function usePluginsChanged(callback: () => void): void {
  const latest = useRef(callback);
  latest.current = callback;
  useEffect(() => subscribePluginsChanged(() => latest.current()), []);
}

/** Runs the latest `load` when the calling view is shown and at every "connected" while it is. */
export function useLoadOnEveryConnection(load: () => Promise<unknown>): void {
  const latest = useRef(load);
  latest.current = load;
  useEffect(() => loadOnEveryConnection(getCoreRpcClient(), () => latest.current()), []);
}
