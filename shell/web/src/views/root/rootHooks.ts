// The live state that the root view keeps for every view: the devices with the selected scope,
// the effect list, the LED locks and the extension-page shortcuts. Every list loads when the root
// view mounts and again at every "connected" (a page that opened before its core, or whose core
// came back, loads once the core is there). Each list load carries a sequence number and only the
// newest answer is taken; answers after the root view went are dropped.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import {
  api,
  appConfigStore,
  getCoreRpcClient,
  logger,
  useAppConfigField,
  useLoadOnEveryConnection,
  usePluginsChanged,
  type DeviceDto,
  type EffectDto,
  type OutputLocksDto,
} from "../../api";
import { loadOnEveryConnection } from "@velkora/web-core/api/everyConnection";
import { normalizeScope, type Scope } from "../../devices";
import { subscribeCoreEvent } from "../notices";
import {
  mergeLocks,
  prunedUnpinned,
  replaceDevice,
  selectionAfterList,
  shortcutsOf,
  toggledUnpinned,
  type ExtensionPageShortcut,
} from "./rootRules";

/** A counter of requests and a mounted flag: `take(n)` is true for the newest request of a mounted view. */
function useRequestSequence() {
  const latest = useRef(0);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return useMemo(
    () => ({
      next: () => ++latest.current,
      take: (n: number) => mounted.current && n === latest.current,
      mounted: () => mounted.current,
    }),
    [],
  );
}

interface DeviceState {
  devices: DeviceDto[];
  selectedScope: Scope | null;
}

export interface DevicesHandle extends DeviceState {
  selectScope: (scope: Scope | null) => void;
  refreshDevices: () => Promise<void>;
  refreshDevice: (port: string) => Promise<void>;
}

export function useDevices(): DevicesHandle {
  const [state, setState] = useState<DeviceState>({ devices: [], selectedScope: null });
  const sequence = useRequestSequence();

  const takeList = useCallback((devices: DeviceDto[]) => {
    setState((current) => ({ devices, selectedScope: selectionAfterList(current.selectedScope, devices) }));
  }, []);

  useEffect(() => {
    const subscription = subscribeCoreEvent(
      "devices-changed",
      (devices) => {
        if (!Array.isArray(devices)) return;
        takeList(devices);
      },
      "devices.listen_failed",
    );
    // A core that comes (late, or back after a restart, perhaps with other devices) announces
    // nothing about the devices it already has: the list is loaded at every "connected".
    const stopLoading = loadOnEveryConnection(getCoreRpcClient(), () => {
      const n = sequence.next();
      return api.getDevices().then(
        (devices) => {
          if (sequence.take(n)) takeList(devices);
        },
        (error: unknown) => {
          if (sequence.mounted()) logger.error("devices.init_failed", undefined, error);
        },
      );
    });
    return () => {
      stopLoading();
      subscription.end();
    };
  }, [sequence, takeList]);

  const selectScope = useCallback((scope: Scope | null) => {
    setState((current) => ({
      ...current,
      selectedScope: scope === null ? null : normalizeScope(scope, current.devices),
    }));
  }, []);

  const refreshDevices = useCallback(async () => {
    const n = sequence.next();
    try {
      const devices = await api.getDevices();
      if (sequence.take(n)) takeList(devices);
    } catch (error) {
      if (sequence.mounted()) logger.error("devices.refresh_failed", undefined, error);
    }
  }, [sequence, takeList]);

  const refreshDevice = useCallback(
    async (port: string) => {
      try {
        const fresh = await api.getDevice(port);
        if (!sequence.mounted()) return;
        setState((current) => {
          const devices = replaceDevice(current.devices, fresh);
          if (devices === null) return current;
          return {
            devices,
            selectedScope: current.selectedScope === null ? null : normalizeScope(current.selectedScope, devices),
          };
        });
      } catch (error) {
        if (sequence.mounted()) logger.error("devices.refresh_device_failed", { port }, error);
      }
    },
    [sequence],
  );

  return { ...state, selectScope, refreshDevices, refreshDevice };
}

export interface EffectsListState {
  effects: EffectDto[];
  loading: boolean;
  error: unknown;
}

export function useEffectsList(): EffectsListState {
  const [state, setState] = useState<EffectsListState>({ effects: [], loading: true, error: null });
  const sequence = useRequestSequence();
  const load = useCallback(() => {
    const n = sequence.next();
    return api.getEffects().then(
      (effects) => {
        if (sequence.take(n)) setState({ effects, loading: false, error: null });
      },
      (error: unknown) => {
        if (!sequence.mounted()) return;
        logger.error("effects.fetch_failed", undefined, error);
        if (sequence.take(n)) setState((current) => ({ ...current, loading: false, error }));
      },
    );
  }, [sequence]);
  useLoadOnEveryConnection(load);
  usePluginsChanged(load);
  return state;
}

export function useLedLocks(): OutputLocksDto[] {
  const [locks, setLocks] = useState<OutputLocksDto[]>([]);
  const sequence = useRequestSequence();
  useEffect(() => {
    // Loaded again after a reconnection too: the core announces no change of the locks it holds.
    const stopLoading = loadOnEveryConnection(getCoreRpcClient(), () => {
      const n = sequence.next();
      return api.getLedLocks().then(
        (list) => {
          if (sequence.take(n)) setLocks(list);
        },
        () => undefined,
      );
    });
    const subscription = subscribeCoreEvent(
      "led-locks-changed",
      (event) => {
        if (!event || !Array.isArray(event.affectedPorts) || !Array.isArray(event.locks)) return;
        setLocks((current) => mergeLocks(current, event));
      },
      "ledLocks.listen_failed",
    );
    return () => {
      stopLoading();
      subscription.end();
    };
  }, [sequence]);
  return locks;
}

export interface ExtensionShortcutsHandle {
  availableShortcuts: ExtensionPageShortcut[];
  pinnedShortcuts: ExtensionPageShortcut[];
  unpinnedShortcuts: ExtensionPageShortcut[];
  isPinned: (id: string) => boolean;
  hasLoadedShortcuts: boolean;
  loading: boolean;
  togglePinned: (id: string) => Promise<void>;
}

export function useExtensionPageShortcuts(): ExtensionShortcutsHandle {
  const [shortcuts, setShortcuts] = useState<ExtensionPageShortcut[]>([]);
  const [hasLoaded, setHasLoaded] = useState(false);
  const [loading, setLoading] = useState(true);
  const [unpinned] = useAppConfigField("unpinnedExtensionPageIds", appConfigStore.setUnpinnedExtensionPageIds);
  const sequence = useRequestSequence();
  const lastPrune = useRef<string | null>(null);

  const load = useCallback(() => {
    const n = sequence.next();
    setLoading(true);
    return api.getPlugins().then(
      (list) => {
        if (!sequence.take(n)) return;
        setShortcuts(shortcutsOf(list.extensions ?? []));
        setHasLoaded(true);
        setLoading(false);
      },
      (error: unknown) => {
        if (!sequence.mounted()) return;
        logger.error("sidebar.quick_access_plugins_load_failed", undefined, error);
        if (sequence.take(n)) setLoading(false);
      },
    );
  }, [sequence]);
  useLoadOnEveryConnection(load);
  usePluginsChanged(load);

  useEffect(() => {
    if (!hasLoaded) return;
    const pruned = prunedUnpinned(unpinned, shortcuts);
    if (pruned === null) return;
    const key = JSON.stringify([unpinned, pruned]);
    if (key === lastPrune.current) return;
    lastPrune.current = key;
    appConfigStore.setUnpinnedExtensionPageIds(pruned).catch((error: unknown) => {
      logger.error("settings.unpinnedExtensionPageIds.set_failed", { value: pruned }, error);
    });
  }, [hasLoaded, shortcuts, unpinned]);

  const togglePinned = useCallback(async (id: string) => {
    const trimmed = id.trim();
    if (trimmed === "") return;
    await appConfigStore.setUnpinnedExtensionPageIds((current: string[]) => toggledUnpinned(current, trimmed));
  }, []);

  return useMemo(() => {
    const hidden = new Set(unpinned);
    const available = shortcuts.filter((shortcut) => shortcut.enabled);
    return {
      availableShortcuts: available,
      pinnedShortcuts: available.filter((shortcut) => !hidden.has(shortcut.id)),
      unpinnedShortcuts: available.filter((shortcut) => hidden.has(shortcut.id)),
      isPinned: (candidate: string) => !hidden.has(candidate),
      hasLoadedShortcuts: hasLoaded,
      loading,
      togglePinned,
    };
  }, [shortcuts, unpinned, hasLoaded, loading, togglePinned]);
}
