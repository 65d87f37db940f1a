import { useSyncExternalStore } from "react";
import { coreClient, type ConnectionState } from "../api/client";

const subscribe = (callback: () => void) => coreClient().onConnectionStateChange(callback);
const snapshot = (): ConnectionState => coreClient().getConnectionState();

/** The core connection's current state; follows every change. */
export function useConnectionState(): ConnectionState {
  return useSyncExternalStore(subscribe, snapshot, snapshot);
}
