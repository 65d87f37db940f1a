import { Cpu, FolderOpen, Package, Plug, RefreshCw, Search, Sparkles, Store, X } from "lucide-react";
import { useCallback, useMemo, useState, type ReactNode } from "react";
import { api, logger, marketplaceBaseUrl, useI18n, type PluginListDto } from "../../api";
import {
  AnimatePresence,
  bulkBarMotion,
  m,
  pluginCardMotion,
  pluginPanelMotion,
  useReducedMotionPreference,
} from "../../controls";
import { ImportDialog } from "./ImportDialog";
import { MarketplaceTab } from "./MarketplaceTab";
import { KindIcon, PluginCard } from "./PluginCard";
import { PluginContextMenu } from "./PluginContextMenu";
import { filtered, installedByKey, PLUGIN_KINDS, sortedByName, type AnyPlugin, type PluginKind, type PluginTab } from "./pluginRules";
import { useMarketplace } from "./useMarketplace";
import { usePackageImport } from "./usePackageImport";
import { usePluginList } from "./usePluginList";
import "./plugins.css";

export interface PluginsPageProps {
  onOpenPluginPage: (extId: string) => void;
  onClosePluginPage: (extId: string) => Promise<void> | void;
}

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

const TAB_ICONS: Record<PluginTab, ReactNode> = {
  market: <Store size={14} />,
  effects: <Sparkles size={14} />,
  controllers: <Cpu size={14} />,
  extensions: <Plug size={14} />,
};

export function PluginsPage({ onOpenPluginPage, onClosePluginPage }: PluginsPageProps) {
  const { t, locale } = useI18n();
  // Reduced motion is read once, when the page opens.
  const reducedNow = useReducedMotionPreference();
  const [reduced] = useState(reducedNow);
  const cardMotion = pluginCardMotion(reduced);
  // Without a marketplace the page opens on the installed effects.
  const [tab, setTab] = useState<PluginTab>(() => (marketplaceBaseUrl() !== null ? "market" : "effects"));
  const [filter, setFilter] = useState("");
  const [multiSelect, setMultiSelect] = useState(false);
  const [selection, setSelection] = useState<ReadonlySet<string>>(new Set());

  const plugins = usePluginList(() => t("plugins.refreshFailed"));
  const importer = usePackageImport(() => ({
    failed: t("plugins.import.failed"),
    installFailed: t("plugins.import.installFailed"),
    installed: (count) => t("plugins.import.installed", { count }),
  }));
  const { setListError, load } = plugins;
  const clearListError = useCallback(() => setListError(null), [setListError]);
  const market = useMarketplace(
    locale,
    () => ({
      installed: (name, version) => t("plugins.market.installed", { name, version }),
      updated: (name, version) => t("plugins.market.updated", { name, version }),
      installFailed: t("plugins.market.installFailed"),
      updateFailed: t("plugins.market.updateFailed"),
    }),
    load,
    clearListError,
    importer.openSession,
  );

  const sorted = useMemo(() => {
    const list: PluginListDto = plugins.list ?? { effects: [], controllers: [], extensions: [] };
    return {
      effects: sortedByName(list.effects, locale),
      controllers: sortedByName(list.controllers, locale),
      extensions: sortedByName(list.extensions, locale),
    };
  }, [plugins.list, locale]);
  const shown = useMemo(
    () => ({
      effects: filtered(sorted.effects, "effects", filter, locale),
      controllers: filtered(sorted.controllers, "controllers", filter, locale),
      extensions: filtered(sorted.extensions, "extensions", filter, locale),
    }),
    [sorted, filter, locale],
  );
  const installed = useMemo(() => installedByKey(plugins.list), [plugins.list]);

  const leaveMultiSelect = () => {
    setMultiSelect(false);
    setSelection(new Set());
  };
  const chooseTab = (next: PluginTab) => {
    setTab(next);
    leaveMultiSelect();
  };

  const openRepository = (repository: string) => {
    if (tab === "market") market.setError(null);
    else plugins.setListError(null);
    api.openExternalUrl(repository).catch((error: unknown) => {
      logger.error("plugins.open_repository_failed", { repository }, error);
      if (tab === "market") market.setError(errorText(error));
      else plugins.setListError(errorText(error));
    });
  };

  const refresh = async () => {
    if (tab !== "market") {
      await plugins.refresh();
      return;
    }
    plugins.setRefreshing(true);
    try {
      await market.reload();
    } finally {
      plugins.setRefreshing(false);
    }
  };

  const bulk = async (enabled: boolean) => {
    if (tab === "market") return;
    if (await plugins.toggle(tab, [...selection], enabled)) leaveMultiSelect();
  };

  const kindList: readonly AnyPlugin[] = tab === "market" ? [] : shown[tab];
  const allShownSelected = kindList.length > 0 && kindList.every((item) => selection.has(item.id));
  const toggleAllShown = () => {
    setSelection((current) => {
      const next = new Set(current);
      for (const item of kindList) {
        if (allShownSelected) next.delete(item.id);
        else next.add(item.id);
      }
      return next;
    });
  };

  const searchValue = tab === "market" ? market.search : filter;
  const setSearchValue = tab === "market" ? market.setSearch : setFilter;
  const busyImport = importer.reading || importer.installing || importer.importResult !== null;

  const renderCards = (kind: PluginKind) => {
    const items = shown[kind];
    if (items.length === 0)
      return (
        <div className="plugins-empty" data-testid="plugins-empty">
          <KindIcon kind={kind} size={32} />
          <span>{t("plugins.empty")}</span>
        </div>
      );
    return (
      <div className="plugins-grid">
        <AnimatePresence initial={false}>
        {items.map((plugin) => (
          <m.div key={plugin.id} className="plugin-card-motion" {...cardMotion}>
          <PluginCard
            key={plugin.id}
            kind={kind}
            plugin={plugin}
            selectable={multiSelect}
            selected={selection.has(plugin.id)}
            mutating={plugins.mutatingIds.has(plugin.id)}
            switchDisabled={plugins.bulkBusy || plugins.mutatingIds.has(plugin.id)}
            onToggleSelected={() =>
              setSelection((current) => {
                const next = new Set(current);
                if (next.has(plugin.id)) next.delete(plugin.id);
                else next.add(plugin.id);
                return next;
              })
            }
            onSwitch={(enabled) => void plugins.toggle(kind, [plugin.id], enabled)}
            onOpenPage={() => onOpenPluginPage(plugin.id)}
            onOpenRepository={() => openRepository(plugin.repository ?? "")}
            wrap={(card) => (
              <PluginContextMenu
                plugin={plugin}
                onMultiSelect={(id) => {
                  setMultiSelect(true);
                  setSelection((current) => new Set([...current, id]));
                }}
                onPluginDeleted={load}
                onBeforeMutatePlugin={onClosePluginPage}
                onMutatingChange={plugins.setMutating}
              >
                {card}
              </PluginContextMenu>
            )}
          />
          </m.div>
        ))}
        </AnimatePresence>
      </div>
    );
  };

  const counts: Record<PluginTab, number> = {
    market: market.entries.length,
    effects: shown.effects.length,
    controllers: shown.controllers.length,
    extensions: shown.extensions.length,
  };

  return (
    <div className="plugins-page" data-active-tab={tab}>
      <div className="page-header plugins-header">
        <div className="plugins-header-text">
          <h1 className="page-title">{t("plugins.title")}</h1>
          <p className="plugins-subtitle">{t("plugins.subtitle")}</p>
        </div>
        <div className="plugins-header-actions">
          <button
            type="button"
            className="plugin-xs-button"
            onClick={() => api.openPluginDir().catch((error: unknown) => logger.error("plugins.open_dir_failed", undefined, error))}
          >
            <FolderOpen size={13} />
            {t("plugins.actions.openDir")}
          </button>
          {tab !== "market" || market.configured ? (
            <button type="button" className="plugin-xs-button" disabled={plugins.refreshing} onClick={() => void refresh()}>
              <RefreshCw size={13} className={plugins.refreshing ? "animate-spin" : ""} />
              {plugins.refreshing
                ? t("plugins.actions.refreshing")
                : tab === "market"
                  ? t("plugins.actions.refreshStore")
                  : t("plugins.actions.refresh")}
            </button>
          ) : null}
          <button
            type="button"
            className="plugin-xs-button is-solid"
            disabled={busyImport}
            onClick={() => importer.inputRef.current?.click()}
          >
            <Package size={13} />
            {importer.reading ? t("plugins.import.processing") : t("plugins.actions.import")}
          </button>
          <input
            ref={importer.inputRef}
            type="file"
            accept=".velplugin"
            hidden
            data-testid="plugin-import-input"
            onChange={(event) => {
              const file = event.target.files?.[0];
              if (file) void importer.importFile(file);
            }}
          />
        </div>
      </div>

      <ImportDialog
        importFileName={importer.importFileName}
        importResult={importer.importResult}
        selectedIds={importer.selectedIds}
        installing={importer.installing}
        error={importer.error}
        onToggleId={importer.toggleId}
        onInstall={() => void importer.install()}
        onCancel={importer.cancel}
      />

      {tab !== "market" && plugins.listError !== null ? (
        <div className="plugin-alert is-error plugins-banner" role="alert">
          {t("plugins.loadError")}: {plugins.listError}
        </div>
      ) : null}

      <div className="plugins-toolbar">
        <div role="tablist" className="plugins-tabs">
          {(["market", ...PLUGIN_KINDS] as PluginTab[]).map((name) => (
            <button
              key={name}
              type="button"
              role="tab"
              aria-selected={tab === name}
              data-tab={name}
              className={`plugins-tab${tab === name ? " is-active" : ""}`}
              onClick={() => chooseTab(name)}
            >
              {TAB_ICONS[name]}
              <span>{t(`plugins.tab.${name}`)}</span>
              <span className="plugins-tab-count">{counts[name]}</span>
            </button>
          ))}
        </div>
        <div className="plugins-search">
          <label className="plugins-search-field">
            <Search size={14} />
            <input
              type="text"
              value={searchValue}
              placeholder={tab === "market" ? t("plugins.market.search.placeholder") : t("plugins.search.placeholder")}
              aria-label={tab === "market" ? t("plugins.market.search.ariaLabel") : t("plugins.search.ariaLabel")}
              onChange={(event) => setSearchValue(event.target.value)}
            />
            {searchValue !== "" ? (
              <button type="button" className="btn-icon plugins-search-clear" aria-label={t("plugins.search.clear")} onClick={() => setSearchValue("")}>
                <X size={13} />
              </button>
            ) : null}
          </label>
        </div>
      </div>

      <AnimatePresence initial={false}>
      {multiSelect ? (
        <m.div key="bulk-bar" className="plugins-bulk-slot" {...bulkBarMotion(reduced)}>
        <div className="plugins-bulk-bar" data-testid="plugins-bulk-bar">
          <span>{t("plugins.bulk.selected", { count: selection.size })}</span>
          <button type="button" className="plugin-xs-button is-solid" disabled={plugins.bulkBusy || selection.size === 0} onClick={() => void bulk(true)}>
            {t("plugins.bulk.enable")}
          </button>
          <button type="button" className="plugin-xs-button is-outline" disabled={plugins.bulkBusy || selection.size === 0} onClick={() => void bulk(false)}>
            {t("plugins.bulk.disable")}
          </button>
          <button
            type="button"
            className={`plugin-xs-button is-outline${allShownSelected ? " is-accent" : ""}`}
            disabled={plugins.bulkBusy || kindList.length === 0}
            onClick={toggleAllShown}
          >
            {allShownSelected ? t("plugins.bulk.deselectAllFiltered") : t("plugins.bulk.selectAllFiltered")}
          </button>
          <button type="button" className="plugin-xs-button is-subtle" onClick={leaveMultiSelect}>
            {t("plugins.bulk.clear")}
          </button>
        </div>
        </m.div>
      ) : null}
      </AnimatePresence>

      <AnimatePresence mode="wait" initial={false}>
        <m.div key={tab} className={`plugins-tab-slot plugins-tab-slot--${tab}`} role="tabpanel" {...pluginPanelMotion(reduced)}>
          {tab === "market" ? (
            <MarketplaceTab market={market} installed={installed} onOpenRepository={openRepository} />
          ) : (
            <div className="plugins-tab-panel">{renderCards(tab)}</div>
          )}
        </m.div>
      </AnimatePresence>
    </div>
  );
}
