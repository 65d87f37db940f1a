// What a view that shows the core's lists does on every connection: it registers its listeners
// and loads its lists when it starts and again each time the client is "connected", the first
// time included. A core that is not there yet when the page starts, or one that comes back after
// a loss, then fills the view as soon as the page reaches it. Registering a handler that is
// registered already changes nothing, so doing it again on every connection is safe.
import type { ConnectionState } from "./client";

/** The part of the core client these rules use. */
export interface ConnectionSource {
  onConnectionStateChange(subscriber: (state: ConnectionState) => void): () => void;
}

/**
 * Runs `sync` now (which makes the client connect, through the calls it makes) and on every
 * "connected" after that; gives the function that stops following.
 */
export function syncOnEveryConnection(client: ConnectionSource, sync: () => void): () => void {
  const stop = client.onConnectionStateChange((state) => {
    if (state.state === "connected") sync();
  });
  sync();
  return stop;
}

/**
 * A load that runs at most once at a time: asked again while it runs (the "connected" that the
 * start's own request brought about, say), it does nothing.
 */
export function singleFlight(load: () => Promise<unknown>): () => void {
  let running = false;
  return () => {
    if (running) return;
    running = true;
    void load()
      .catch(() => undefined)
      .finally(() => {
        running = false;
      });
  };
}
