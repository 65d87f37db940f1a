import { useEffect, useState } from "react";
import { getCoreRpcClient, logger, type ConnectionState } from "./api";

// Placeholder root view: shows the link to the core until the real views arrive.
export function App() {
  const [connection, setConnection] = useState<ConnectionState>(() => getCoreRpcClient().getConnectionState());

  useEffect(() => {
    const client = getCoreRpcClient();
    const stop = client.onConnectionStateChange(setConnection);
    let active = true;
    let unlisten: (() => void) | null = null;
    client.listen("devices-changed", () => undefined).then(
      (remove) => {
        if (active) unlisten = remove;
        else remove();
      },
      (error: unknown) => logger.error("devices.listen_failed", undefined, error),
    );
    setConnection(client.getConnectionState());
    return () => {
      active = false;
      stop();
      unlisten?.();
    };
  }, []);

  return (
    <main>
      <h1>Velkora</h1>
      <p data-connection-state={connection.state}>{connection.state}</p>
    </main>
  );
}
