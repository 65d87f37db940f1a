import { ArrowDownToLine, PackageCheck, RefreshCw, Search, Store } from "lucide-react";
import { useI18n, type MarketplaceEntry } from "../../api";
import { RepositoryButton } from "./PluginCard";
import { TypeTile, useTypeText } from "./ImportDialog";
import {
  cardState,
  entryDescription,
  entryDisplayName,
  entryKey,
  entryPublisher,
  entryRepository,
  formatCount,
  formatDate,
  formatPackageSize,
} from "./marketRules";
import type { InstalledVersion } from "./pluginRules";
import type { InstallAction, MarketplaceState } from "./useMarketplace";

export interface MarketplaceTabProps {
  market: MarketplaceState;
  installed: ReadonlyMap<string, InstalledVersion>;
  onOpenRepository: (repository: string) => void;
}

function EmptyBox({ icon, title, description, onRetry }: { icon: "store" | "search"; title: string; description?: string; onRetry?: () => void }) {
  const { t } = useI18n();
  return (
    <div className="market-empty" data-testid="market-empty">
      <div className="market-empty-content">
        {icon === "store" ? <Store size={32} /> : <Search size={32} />}
        <strong>{title}</strong>
        {description !== undefined ? <span>{description}</span> : null}
        {onRetry ? (
          <button type="button" className="plugin-xs-button" onClick={onRetry}>
            <RefreshCw size={13} />
            {t("plugins.market.retry")}
          </button>
        ) : null}
      </div>
    </div>
  );
}

export function MarketplaceTab({ market, installed, onOpenRepository }: MarketplaceTabProps) {
  const { t } = useI18n();
  if (!market.configured)
    return (
      <div className="plugins-tab-panel plugins-tab-panel--market">
        <EmptyBox icon="store" title={t("plugins.market.errorTitle")} description={t("plugins.market.notConfigured")} />
      </div>
    );
  const retry = () => void market.reload();
  let body;
  if (market.entries.length === 0) {
    if (market.loading)
      body = (
        <div className="market-loading">
          <span className="plugin-spinner is-large" />
          <span>{t("plugins.market.loading")}</span>
        </div>
      );
    else if (market.error !== null) body = <EmptyBox icon="store" title={t("plugins.market.errorTitle")} onRetry={retry} />;
    else if (market.query !== "")
      body = (
        <EmptyBox
          icon="search"
          title={t("plugins.market.emptySearchTitle")}
          description={t("plugins.market.emptySearchDescription", { query: market.query })}
          onRetry={retry}
        />
      );
    else
      body = (
        <EmptyBox icon="store" title={t("plugins.market.emptyLatestTitle")} description={t("plugins.market.emptyLatestDescription")} onRetry={retry} />
      );
  } else
    body = (
      <>
        {market.mode === "search" || market.loading ? (
          <div className="market-status">
            {market.mode === "search" ? (
              <span>{t("plugins.market.status.searchResults", { count: market.entries.length, query: market.query })}</span>
            ) : null}
            {market.loading ? (
              <span className="market-status-loading">
                <span className="plugin-spinner" />
                {t("plugins.market.loadingShort")}
              </span>
            ) : null}
          </div>
        ) : null}
        <div className="plugins-grid">
          {market.entries.map((entry) => (
            <MarketCard key={entryKey(entry)} entry={entry} market={market} installed={installed} onOpenRepository={onOpenRepository} />
          ))}
        </div>
      </>
    );
  return <div className="plugins-tab-panel plugins-tab-panel--market">{body}</div>;
}

function MarketCard({
  entry,
  market,
  installed,
  onOpenRepository,
}: {
  entry: MarketplaceEntry;
  market: MarketplaceState;
  installed: ReadonlyMap<string, InstalledVersion>;
  onOpenRepository: (repository: string) => void;
}) {
  const { t, locale } = useI18n();
  const typeText = useTypeText();
  const key = entryKey(entry);
  const state = cardState(entry, installed);
  const busy = market.mutatingKeys.has(key);
  const name = entryDisplayName(entry, locale);
  const description = entryDescription(entry, locale);
  const repository = entryRepository(entry);
  const size = formatPackageSize(entry.packageSize, locale);
  const updated = formatDate(entry.updatedAt, locale);
  const published = formatDate(entry.publishedAt, locale);
  const meta = [
    entryPublisher(entry, locale),
    t("plugins.market.meta.latestVersion", { version: entry.version }),
    state.state !== "install" ? t("plugins.market.meta.installedVersion", { version: state.installedVersion }) : "",
    t("plugins.market.meta.downloads", { count: formatCount(entry.downloadCount ?? 0, locale) }),
    size !== null ? t("plugins.market.meta.packageSize", { size }) : "",
    updated !== null
      ? t("plugins.market.meta.updatedAt", { date: updated })
      : published !== null
        ? t("plugins.market.meta.publishedAt", { date: published })
        : "",
  ].filter((part) => part !== "");
  const action: InstallAction = state.state === "update" ? "update" : "install";
  return (
    <div className="plugin-card plugin-card--market" data-entry-key={key} data-state={state.state}>
      <div className="plugin-card-head">
        <TypeTile type={entry.type} size={40} />
        <div className="plugin-card-title-col">
          <span className="plugin-card-title" title={name}>
            {name}
          </span>
          <span className="plugin-card-tags">
            <span className="plugin-tag">{typeText(entry.type)}</span>
            <span className="plugin-tag is-muted">{entry.namespace}</span>
            {state.state === "update" ? <span className="plugin-tag is-accent">{t("plugins.market.badge.update")}</span> : null}
            {state.state === "installed" ? <span className="plugin-tag is-green">{t("plugins.market.badge.installed")}</span> : null}
          </span>
        </div>
        {repository !== null ? <RepositoryButton name={name} onOpen={() => onOpenRepository(repository)} /> : null}
        <button
          type="button"
          className={`plugin-xs-button${state.state === "update" ? " is-solid" : " is-subtle"}`}
          disabled={state.state === "installed" || busy}
          onClick={() => void market.install(entry, key, action, name)}
        >
          {state.state === "install" ? (
            <ArrowDownToLine size={13} className={busy ? "animate-spin" : ""} />
          ) : state.state === "update" ? (
            <RefreshCw size={13} className={busy ? "animate-spin" : ""} />
          ) : (
            <PackageCheck size={13} />
          )}
          {t(`plugins.market.action.${state.state}`)}
        </button>
      </div>
      <p className="plugin-card-description">{description !== "" ? description : t("plugins.noDescription")}</p>
      <div className="plugin-card-meta">
        <span>{meta.join(" · ")}</span>
      </div>
      {busy ? (
        <div className="plugin-card-overlay" role="status">
          <span className="plugin-spinner" />
          <span>{t("plugins.market.action.processing")}</span>
        </div>
      ) : null}
    </div>
  );
}
