export { api, openExternalUrl, normalizeExternalUrl, scopeParams, DESKTOP_ONLY } from "./api";
export type { Api, LedEditSession } from "./api";
export { appConfigStore, AppConfigStore, normalizeAppConfig } from "./appConfigStore";
export type { AppConfigField, AppConfigUpdate } from "./appConfigStore";
export { getCoreRpcClient, CoreRpcClient } from "./client";
export type { CallOptions } from "./client";
export type { ConnectionState, ConnectionStateName } from "./client";
export { i18n, initI18n, useI18n, chooseInitialLocale, DEFAULT_LOCALE } from "./i18n";
export type { I18nHandle, MessageCatalogue, Translate } from "./i18n";
export { resolveLocalizedText } from "./localizedText";
export { initLogging, logger, sessionId } from "./logger";
export type { LogFields } from "./logger";
export type { CoreEvent, CoreEvents, CoreMethod, CoreMethods, MethodParams, MethodResult, ScopeParams } from "./methods";
export { subscribePluginsChanged, usePluginsChanged } from "./pluginsChanged";
export { isInShell } from "./shell";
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
