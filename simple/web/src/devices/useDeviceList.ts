// The known devices, as the title bar and the pages need them: loaded once, then replaced by every
// "devices-changed" event.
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
    api.getDevices().then(
      (list) => {
        if (live && Array.isArray(list)) setDevices(list);
      },
      (error: unknown) => logger.error("devices.load_failed", {}, error),
    );
    return () => {
      live = false;
      remove?.();
    };
  }, []);
  return devices;
}
