// The marketplace tab's state: the latest plugins or search results of the registry (the newest
// request wins; searches wait for a pause in typing), and the install or update of an entry.
import { useCallback, useDeferredValue, useEffect, useRef, useState, startTransition } from "react";
import {
  api,
  logger,
  marketplaceBaseUrl,
  verifyPackageChecksum,
  type MarketplaceEntry,
  type PackageImportResult,
} from "../../api";
import { showError, showNotice } from "../notices";
import { fallbackFileName } from "./marketRules";

export const SEARCH_DELAY_MS = 260;
export const NO_PLUGINS_IN_PACKAGE = "No plugins found in downloaded package";
export const IMPORT_ALREADY_OPEN = "Another plugin package is waiting in the import dialog; install or cancel it first";

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

export type InstallAction = "install" | "update";

export type InstallOutcome =
  | { kind: "installed" }
  /** The package holds other plugins too: the user chooses in the import dialog. */
  | { kind: "choose"; fileName: string; result: PackageImportResult; selected: string[] };

/**
 * Downloads an entry's package, checks its digest, opens an import session and installs the
 * entry's own plugin: the candidate whose id and type are the entry's. A package that holds
 * anything else is handed back for the import dialog with its session open. Any other end
 * cancels the session it opened.
 */
export async function installEntry(entry: MarketplaceEntry): Promise<InstallOutcome> {
  let sessionId: string | null = null;
  try {
    const download = await api.downloadMarketplacePlugin({
      downloadUrl: entry.downloadUrl,
      fallbackFileName: fallbackFileName(entry),
    });
    if (download.checksumSha256 !== null) await verifyPackageChecksum(download.data, download.checksumSha256);
    const result = await api.importPluginPackage({ fileName: download.fileName, data: download.data });
    sessionId = result.sessionId;
    if (result.plugins.length === 0) throw new Error(NO_PLUGINS_IN_PACKAGE);
    const own = result.plugins.filter((plugin) => plugin.id === entry.id && plugin.pluginType === entry.type);
    if (own.length !== result.plugins.length) {
      const outcome: InstallOutcome = {
        kind: "choose",
        fileName: download.fileName,
        result,
        selected: own.map((plugin) => plugin.id),
      };
      sessionId = null;
      return outcome;
    }
    await api.installPlugins({ sessionId: result.sessionId, pluginIds: own.map((plugin) => plugin.id) });
    sessionId = null;
    return { kind: "installed" };
  } catch (error) {
    if (sessionId !== null) await api.cancelPluginImport(sessionId).catch(() => undefined);
    throw error;
  }
}

export interface MarketTexts {
  installed: (name: string, version: string) => string;
  updated: (name: string, version: string) => string;
  installFailed: string;
  updateFailed: string;
}

export interface MarketplaceState {
  configured: boolean;
  search: string;
  setSearch: (text: string) => void;
  query: string;
  entries: readonly MarketplaceEntry[];
  loading: boolean;
  error: string | null;
  setError: (text: string | null) => void;
  mode: "latest" | "search";
  mutatingKeys: ReadonlySet<string>;
  reload: () => Promise<void>;
  install: (entry: MarketplaceEntry, key: string, action: InstallAction, name: string) => Promise<void>;
}

export function useMarketplace(
  locale: string,
  texts: () => MarketTexts,
  afterInstall: () => Promise<void>,
  clearListError: () => void,
  choose: (fileName: string, result: PackageImportResult, selected: readonly string[]) => boolean,
): MarketplaceState {
  const configured = marketplaceBaseUrl() !== null;
  const [search, setSearch] = useState("");
  const deferred = useDeferredValue(search);
  const query = deferred.trim();
  const [entries, setEntries] = useState<readonly MarketplaceEntry[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [mode, setMode] = useState<"latest" | "search">("latest");
  const [mutatingKeys, setMutatingKeys] = useState<ReadonlySet<string>>(new Set());
  const sequence = useRef(0);
  const alive = useRef(true);
  const wording = useRef(texts);
  wording.current = texts;

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const loadList = useCallback(
    async (text: string) => {
      if (!configured) return;
      const mine = ++sequence.current;
      setLoading(true);
      setError(null);
      const current = () => alive.current && mine === sequence.current;
      try {
        const answer =
          text !== ""
            ? await api.searchMarketplacePlugins({ q: text, page: 0, limit: 20, locale })
            : await api.getMarketplaceLatest({ limit: 10, locale });
        if (!current()) return;
        const items = Array.isArray(answer?.items) ? answer.items : [];
        startTransition(() => {
          setEntries(items);
          setMode(text !== "" ? "search" : "latest");
        });
      } catch (failure) {
        if (!current()) return;
        logger.error("plugins.market.load_failed", { query: text }, failure);
        setError(errorText(failure));
      } finally {
        if (current()) setLoading(false);
      }
    },
    [configured, locale],
  );

  useEffect(() => {
    if (!configured) return;
    if (query === "") {
      void loadList("");
      return;
    }
    const timer = setTimeout(() => void loadList(query), SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [configured, query, loadList]);

  const reload = useCallback(() => loadList(query), [loadList, query]);

  const install = useCallback(
    async (entry: MarketplaceEntry, key: string, action: InstallAction, name: string) => {
      setMutatingKeys((current) => new Set([...current, key]));
      setError(null);
      clearListError();
      try {
        const outcome = await installEntry(entry);
        if (outcome.kind === "choose") {
          if (choose(outcome.fileName, outcome.result, outcome.selected)) return;
          await api.cancelPluginImport(outcome.result.sessionId).catch(() => undefined);
          throw new Error(IMPORT_ALREADY_OPEN);
        }
        const words = wording.current();
        showNotice({
          type: "success",
          title: action === "update" ? words.updated(name, entry.version) : words.installed(name, entry.version),
        });
        await afterInstall();
      } catch (failure) {
        logger.error("plugins.market.install_failed", { id: entry.id, namespace: entry.namespace, type: entry.type, action }, failure);
        const text = errorText(failure);
        if (alive.current) setError(text);
        const words = wording.current();
        showError(action === "update" ? words.updateFailed : words.installFailed, text);
      } finally {
        if (alive.current)
          setMutatingKeys((current) => {
            const next = new Set(current);
            next.delete(key);
            return next;
          });
      }
    },
    [afterInstall, clearListError, choose],
  );

  return { configured, search, setSearch, query, entries, loading, error, setError, mode, mutatingKeys, reload, install };
}
