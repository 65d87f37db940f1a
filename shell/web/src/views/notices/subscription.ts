// A subscription to one core event that belongs to a mounted view: a handler that runs only while
// it is active, and a listener that is removed when it ends, also when the listen completes late.
import { getCoreRpcClient, logger, type CoreEvent, type CoreEvents } from "../../api";

export interface EventSubscription {
  /** Whether the listen has succeeded (and the subscription is still active). */
  readonly subscribed: () => boolean;
  /** Tries to listen again when the last attempt failed. */
  retry: () => void;
  end: () => void;
}

export function subscribeCoreEvent<E extends CoreEvent>(
  event: E,
  handler: (data: CoreEvents[E]) => void,
  failure: string,
): EventSubscription {
  let active = true;
  let remove: (() => void) | null = null;
  let attempting = false;
  const attempt = () => {
    if (!active || remove !== null || attempting) return;
    attempting = true;
    getCoreRpcClient()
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
          if (active) logger.error(failure, undefined, error);
        },
      );
  };
  attempt();
  return {
    subscribed: () => remove !== null,
    retry: attempt,
    end: () => {
      active = false;
      remove?.();
      remove = null;
    },
  };
}
