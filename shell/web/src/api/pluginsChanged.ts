// The plugins-changed subscription: every list of plugins or effects reloads on the core's
// "plugins-changed" event while its view is shown.
import { useEffect, useRef } from "react";
import type { CoreRpcClient } from "@velkora/web-core/api/client";
import { getCoreRpcClient } from "./client";
import { logger } from "@velkora/web-core/api/logger";

/**
 * Subscribes `callback` to "plugins-changed" until the returned function is called. A
 * subscription that completes after it was ended never calls the callback and is removed at once.
 */
export function subscribePluginsChanged(callback: () => void, client: CoreRpcClient = getCoreRpcClient()): () => void {
  let active = true;
  let remove: (() => void) | null = null;
  const handler = () => {
    if (active) callback();
  };
  client.listen("plugins-changed", handler).then(
    (unlisten) => {
      if (active) remove = unlisten;
      else unlisten();
    },
    (error: unknown) => {
      logger.error("plugins.changed_listen_failed", undefined, error);
    },
  );
  return () => {
    active = false;
    remove?.();
    remove = null;
  };
}

/** Calls the latest `callback` on every "plugins-changed" event while the calling view is shown. */
export function usePluginsChanged(callback: () => void): void {
  const latest = useRef(callback);
  latest.current = callback;
  useEffect(() => subscribePluginsChanged(() => latest.current()), []);
}
