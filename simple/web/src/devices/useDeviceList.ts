// The known devices, as the title bar and the pages need them: loaded once (and again after a lost
// connection is made again), then replaced by every "devices-changed" event.
import { useEffect, useState } from "react";
import { api } from "../api/api";
import { coreClient } from "../api/client";
import { logger } from "../api/logger";
import type { DeviceDto } from "../api/types";

export function useDeviceList(): DeviceDto[] {
  const [devices, setDevices] = useState<DeviceDto[]>([]);
  useEffect(() => {
    let live = true;
    let remove: (() => void) | null = null;
    coreClient()
      .listen<DeviceDto[]>("devices-changed", (list) => {
        if (live && Array.isArray(list)) setDevices(list);
      })
      .then(
        (unlisten) => {
          if (live) remove = unlisten;
          else unlisten();
        },
        (error: unknown) => logger.error("devices.listen_failed", {}, error),
      );
    const load = () =>
      api.getDevices().then(
        (list) => {
          if (live && Array.isArray(list)) setDevices(list);
        },
        (error: unknown) => logger.error("devices.load_failed", {}, error),
      );
    void load();
    // A core that comes back (restarted, perhaps with other devices) announces nothing about the
    // devices it already has: the list is loaded again whenever a lost connection is made again.
    const client = coreClient();
    let wasConnected = client.getConnectionState().state === "connected";
    let lost = false;
    const stopFollowing = client.onConnectionStateChange((connection) => {
      if (connection.state === "connected") {
        if (lost && live) void load();
        lost = false;
        wasConnected = true;
      } else if (wasConnected) {
        lost = true;
      }
    });
    return () => {
      live = false;
      stopFollowing();
      remove?.();
    };
  }, []);
  return devices;
}
