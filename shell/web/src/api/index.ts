export { api, openExternalUrl, normalizeExternalUrl, scopeParams, DESKTOP_ONLY } from "./api";
export type { Api, LedEditSession } from "./api";
export { appConfigStore, AppConfigStore, normalizeAppConfig } from "./appConfigStore";
export type { AppConfigField, AppConfigUpdate } from "./appConfigStore";
export { CoreRpcClient } from "@velkora/web-core/api/client";
export { getCoreRpcClient } from "./client";
export type { CallOptions } from "@velkora/web-core/api/client";
export type { ConnectionState, ConnectionStateName } from "@velkora/web-core/api/client";
export { i18n, initI18n, useI18n, chooseInitialLocale, DEFAULT_LOCALE } from "./i18n";
export type { I18nHandle, MessageCatalogue, Translate } from "./i18n";
export { resolveLocalizedText } from "@velkora/web-core/api/localizedText";
export { initLogging, logger, sessionId } from "@velkora/web-core/api/logger";
export type { LogFields } from "@velkora/web-core/api/logger";
export type { CoreEvent, CoreEvents, CoreMethod, CoreMethods, MethodParams, MethodResult, ScopeParams } from "@velkora/web-core/api/methods";
export { subscribePluginsChanged, useLoadOnEveryConnection, usePluginsChanged } from "./pluginsChanged";
export { isInShell } from "@velkora/web-core/api/shell";
export { useAppConfigField } from "./useAppConfigField";
export * from "./types";
export {
  MAX_PACKAGE_BYTES,
  marketplaceBaseUrl,
  packageTooLarge,
  setMarketplaceSettings,
  verifyPackageChecksum,
} from "./marketplace";
export type { MarketplaceDownload, MarketplaceEntry, MarketplaceList } from "./marketplace";
