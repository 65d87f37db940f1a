// A subscription to one core event that belongs to a mounted view: a handler that runs only while
// it is active, a listener registered again at the next "connected" when registering it failed,
// and removed when the subscription ends, also when the registration completes late.
import { getCoreRpcClient, logger, type CoreEvent, type CoreEvents } from "../../api";
import { listenOnEveryConnection, type FollowedEvent } from "@velkora/web-core/api/everyConnection";

export type EventSubscription = FollowedEvent;

export function subscribeCoreEvent<E extends CoreEvent>(
  event: E,
  handler: (data: CoreEvents[E]) => void,
  failure: string,
): EventSubscription {
  return listenOnEveryConnection(getCoreRpcClient(), event, handler, (error) => logger.error(failure, undefined, error));
}
