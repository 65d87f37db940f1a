// What a view keeps in step with the core connection: a list that it loads when it starts and
// again every time the connection becomes "connected" (the first time included, so that a page
// that started before its core still loads), and a core event whose listener is registered again
// at the next "connected" when registering it failed (no core yet).
import type { CoreRpcClient } from "./client";
import type { CoreEvent, CoreEvents } from "./methods";

/**
 * Runs `load` now and at every change of the connection to "connected", until the returned
 * function is called. A load still under way at that change (it waits for that very connection)
 * is not started a second time. `load` reports its own failures.
 */
export function loadOnEveryConnection(client: CoreRpcClient, load: () => Promise<unknown>): () => void {
  let active = true;
  let running = false;
  const run = () => {
    if (!active || running) return;
    running = true;
    load()
      .catch(() => undefined)
      .finally(() => {
        running = false;
      });
  };
  run();
  const stop = client.onConnectionStateChange((state) => {
    if (state.state === "connected") run();
  });
  return () => {
    active = false;
    stop();
  };
}

export interface FollowedEvent {
  /** Whether the listener is registered (and the subscription not ended). */
  readonly subscribed: () => boolean;
  end: () => void;
}

/**
 * Listens to `event` while the subscription lasts: `handler` runs for every event until `end`.
 * A failed registration goes to `onFailure` and is tried again at the next "connected"; a
 * registration that completes after `end` is removed at once.
 */
export function listenOnEveryConnection<E extends CoreEvent>(
  client: CoreRpcClient,
  event: E,
  handler: (data: CoreEvents[E]) => void,
  onFailure: (error: unknown) => void,
): FollowedEvent {
  let active = true;
  let remove: (() => void) | null = null;
  let attempting = false;
  const attempt = () => {
    if (!active || remove !== null || attempting) return;
    attempting = true;
    client
      .listen(event, (data) => {
        if (active) handler(data);
      })
      .then(
        (unlisten) => {
          attempting = false;
          if (active) remove = unlisten;
          else unlisten();
        },
        (error: unknown) => {
          attempting = false;
          if (active) onFailure(error);
        },
      );
  };
  attempt();
  const stop = client.onConnectionStateChange((state) => {
    if (state.state === "connected") attempt();
  });
  return {
    subscribed: () => remove !== null,
    end: () => {
      active = false;
      stop();
      remove?.();
      remove = null;
    },
  };
}
