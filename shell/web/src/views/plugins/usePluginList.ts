// The installed plugins of the plugins page: the list, its loads (the newest wins), switches of one
// or several plugins, and the Refresh action. The list loads when the page opens and again at
// every "connected"; every "plugins-changed" event reloads it; a
// switch of effects or extensions also patches the held list at once, so its card changes without
// waiting for that reload.
import { useCallback, useEffect, useRef, useState } from "react";
import { api, logger, useLoadOnEveryConnection, usePluginsChanged, type PluginListDto } from "../../api";
import { showError } from "../notices";
import { refreshEndedWithErrors, stillListed, withEnabled, type PluginKind } from "./pluginRules";

export interface PluginListState {
  list: PluginListDto | null;
  listError: string | null;
  setListError: (text: string | null) => void;
  mutatingIds: ReadonlySet<string>;
  setMutating: (id: string, on: boolean) => void;
  bulkBusy: boolean;
  refreshing: boolean;
  setRefreshing: (on: boolean) => void;
  load: () => Promise<void>;
  toggle: (kind: PluginKind, ids: readonly string[], enabled: boolean) => Promise<boolean>;
  refresh: () => Promise<void>;
}

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

const SWITCHES = {
  effects: api.setEffectPluginsEnabled,
  controllers: api.setControllerPluginsEnabled,
  extensions: api.setExtensionPluginsEnabled,
} as const;

export function usePluginList(translateRefreshFailed: () => string): PluginListState {
  const [list, setList] = useState<PluginListDto | null>(null);
  const [listError, setListError] = useState<string | null>(null);
  const [mutatingIds, setMutatingIds] = useState<ReadonlySet<string>>(new Set());
  const [bulkBusy, setBulkBusy] = useState(false);
  const [refreshing, setRefreshing] = useState(false);
  const sequence = useRef(0);
  const alive = useRef(true);
  const title = useRef(translateRefreshFailed);
  title.current = translateRefreshFailed;

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const load = useCallback(async () => {
    const mine = ++sequence.current;
    setListError(null);
    try {
      const fresh = await api.getPlugins();
      if (!alive.current || mine !== sequence.current) return;
      setList(fresh);
      setMutatingIds((current) => (current.size === 0 ? current : stillListed(current, fresh)));
    } catch (error) {
      if (!alive.current || mine !== sequence.current) return;
      logger.error("plugins.load_failed", undefined, error);
      setListError(errorText(error));
    }
  }, []);

  useLoadOnEveryConnection(load);
  usePluginsChanged(() => void load());

  const setMutating = useCallback((id: string, on: boolean) => {
    setMutatingIds((current) => {
      if (current.has(id) === on) return current;
      const next = new Set(current);
      if (on) next.add(id);
      else next.delete(id);
      return next;
    });
  }, []);

  const toggle = useCallback(
    async (kind: PluginKind, ids: readonly string[], enabled: boolean) => {
      if (ids.length === 0) return true;
      const bulk = ids.length > 1;
      if (bulk) setBulkBusy(true);
      setMutatingIds((current) => new Set([...current, ...ids]));
      setListError(null);
      try {
        await SWITCHES[kind]({ pluginIds: [...ids], enabled });
        if (!alive.current) return true;
        // The core announces no change for controllers; the list is loaded here instead.
        if (kind === "controllers") await load();
        else setList((current) => (current === null ? current : withEnabled(current, kind, ids, enabled)));
        return true;
      } catch (error) {
        logger.error("plugins.toggle_failed", { pluginIds: [...ids], enabled }, error);
        if (alive.current) setListError(errorText(error));
        return false;
      } finally {
        if (alive.current) {
          setMutatingIds((current) => {
            const next = new Set(current);
            for (const id of ids) next.delete(id);
            return next;
          });
          if (bulk) setBulkBusy(false);
        }
      }
    },
    [load],
  );

  const refresh = useCallback(async () => {
    setRefreshing(true);
    setListError(null);
    try {
      await api.refreshPlugins();
    } catch (error) {
      logger.error("plugins.refresh_failed", undefined, error);
      const text = errorText(error);
      if (alive.current) setListError(text);
      if (!refreshEndedWithErrors(text)) showError(title.current(), text);
    } finally {
      if (alive.current) setRefreshing(false);
    }
  }, []);

  return { list, listError, setListError, mutatingIds, setMutating, bulkBusy, refreshing, setRefreshing, load, toggle, refresh };
}
