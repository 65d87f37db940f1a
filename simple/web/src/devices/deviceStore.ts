// The page's device store (the core's device list and the selected scope, always fitted to that
// list) and its effect catalogue. Both start when the frame mounts and follow the core's events.
import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "../api/api";
import { coreClient } from "../api/client";
import { logger } from "../api/logger";
import { listenOnEveryConnection, loadOnEveryConnection } from "@velkora/web-core/api/everyConnection";
import type { DeviceDto, EffectDto, Scope } from "../api/types";
import { normalizeScope } from "./rules";

/** The selected scope after a new device list arrived. */
export function selectionAfterList(list: readonly DeviceDto[], selected: Scope | null): Scope | null {
  if (list.length === 0) return null;
  if (selected && list.some((device) => device.port === selected.port)) return normalizeScope(selected, list);
  return normalizeScope({ port: (list[0] as DeviceDto).port }, list);
}

/** The list with one device replaced by a fresh copy of it (unchanged when no entry has its port). */
export function replaceDevice(list: readonly DeviceDto[], device: DeviceDto): DeviceDto[] {
  return list.map((entry) => (entry.port === device.port ? device : entry));
}

export interface DeviceStore {
  devices: DeviceDto[];
  selected: Scope | null;
  select: (scope: Scope | null) => void;
  refreshAll: () => Promise<void>;
  refreshOne: (port: string) => Promise<void>;
}

export function useDeviceStore(): DeviceStore {
  const [state, setState] = useState<{ devices: DeviceDto[]; selected: Scope | null }>({ devices: [], selected: null });
  const live = useRef(true);

  const apply = useCallback((list: DeviceDto[]) => {
    if (!live.current || !Array.isArray(list)) return;
    setState((current) => ({ devices: list, selected: selectionAfterList(list, current.selected) }));
  }, []);

  useEffect(() => {
    live.current = true;
    const client = coreClient();
    // The first load that fails is the start's; later ones are refreshes of a core reached again.
    let loaded = false;
    // A core that is late, or comes back (restarted, perhaps with other devices), announces nothing
    // about the devices it has: the list is loaded on every connection, and the listener
    // registered again at the next one when registering failed.
    const listened = listenOnEveryConnection(client, "devices-changed", apply, (error: unknown) =>
      logger.error("devices.listen_failed", {}, error),
    );
    const stop = loadOnEveryConnection(client, () =>
      api.getDevices().then(
        (list) => {
          loaded = true;
          apply(list);
        },
        (error: unknown) => logger.error(loaded ? "devices.refresh_failed" : "devices.init_failed", {}, error),
      ),
    );
    return () => {
      live.current = false;
      stop();
      listened.end();
    };
  }, [apply]);

  const select = useCallback((scope: Scope | null) => {
    setState((current) => ({ ...current, selected: scope ? normalizeScope(scope, current.devices) : null }));
  }, []);

  const refreshAll = useCallback(async () => {
    try {
      apply(await api.getDevices());
    } catch (error) {
      logger.error("devices.refresh_failed", {}, error);
    }
  }, [apply]);

  const refreshOne = useCallback(async (port: string) => {
    try {
      const device = await api.getDevice(port);
      if (!live.current || !device) return;
      setState((current) => {
        const devices = replaceDevice(current.devices, device);
        return { devices, selected: current.selected ? normalizeScope(current.selected, devices) : null };
      });
    } catch (error) {
      logger.error("devices.refresh_device_failed", { port }, error);
    }
  }, []);

  return { devices: state.devices, selected: state.selected, select, refreshAll, refreshOne };
}

export function useEffectCatalogue(): EffectDto[] {
  const [effects, setEffects] = useState<EffectDto[]>([]);
  useEffect(() => {
    let live = true;
    const client = coreClient();
    const fetch = () =>
      api.getEffects().then(
        (list) => {
          if (live && Array.isArray(list)) setEffects(list);
        },
        (error: unknown) => logger.error("effects.fetch_failed", {}, error),
      );
    const listened = listenOnEveryConnection(client, "plugins-changed", () => void fetch(), (error: unknown) =>
      logger.error("plugins.changed_listen_failed", {}, error),
    );
    const stop = loadOnEveryConnection(client, fetch);
    return () => {
      live = false;
      stop();
      listened.end();
    };
  }, []);
  return effects;
}
