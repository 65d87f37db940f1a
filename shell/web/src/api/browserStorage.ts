// Browser mode keeps the interface settings in the browser's storage. The older keys
// `velkora.locale` and `velkora.effectFavorites` are carried over on the first read and removed
// whenever the record is written.
import { WINDOW_CLOSE_BEHAVIORS, type AppConfig, type WindowCloseBehavior } from "./types";

export const APP_CONFIG_KEY = "velkora.appConfig";
export const LEGACY_LOCALE_KEY = "velkora.locale";
export const LEGACY_FAVORITES_KEY = "velkora.effectFavorites";

export function defaultAppConfig(): AppConfig {
  return {
    windowCloseBehavior: "ask",
    launchOnStartup: false,
    unpinnedExtensionPageIds: [],
    localePreference: "",
    favoriteEffectIds: [],
  };
}

function textEntries(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((entry): entry is string => typeof entry === "string") : [];
}

/** The stored form of a record: each field of its type, else its default (lists not trimmed). */
export function cleanStoredAppConfig(value: unknown): AppConfig {
  if (value === null || typeof value !== "object" || Array.isArray(value)) return defaultAppConfig();
  const record = value as Record<string, unknown>;
  const behavior = record.windowCloseBehavior;
  return {
    windowCloseBehavior: WINDOW_CLOSE_BEHAVIORS.includes(behavior as WindowCloseBehavior)
      ? (behavior as WindowCloseBehavior)
      : "ask",
    launchOnStartup: typeof record.launchOnStartup === "boolean" ? record.launchOnStartup : false,
    unpinnedExtensionPageIds: textEntries(record.unpinnedExtensionPageIds),
    localePreference: typeof record.localePreference === "string" ? record.localePreference : "",
    favoriteEffectIds: textEntries(record.favoriteEffectIds),
  };
}

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

function readKey(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/** Writes the cleaned record under `velkora.appConfig` and removes the older keys. */
export function writeBrowserAppConfig(config: unknown): AppConfig {
  const cleaned = cleanStoredAppConfig(config);
  try {
    const store = storage();
    if (store) {
      store.setItem(APP_CONFIG_KEY, JSON.stringify(cleaned));
      store.removeItem(LEGACY_LOCALE_KEY);
      store.removeItem(LEGACY_FAVORITES_KEY);
    }
  } catch {
    // Storage that cannot be written behaves like an empty one.
  }
  return cleaned;
}

/** The record in browser storage, migrating the older keys when the record is missing. */
export function readBrowserAppConfig(): AppConfig {
  const text = readKey(APP_CONFIG_KEY);
  if (text !== null) {
    try {
      return cleanStoredAppConfig(JSON.parse(text));
    } catch {
      // not JSON: treated as missing
    }
  }
  const config = defaultAppConfig();
  config.localePreference = readKey(LEGACY_LOCALE_KEY) ?? "";
  const favorites = readKey(LEGACY_FAVORITES_KEY);
  if (favorites !== null) {
    try {
      config.favoriteEffectIds = textEntries(JSON.parse(favorites));
    } catch {
      // not JSON: no favourites
    }
  }
  if (config.localePreference === "" && config.favoriteEffectIds.length === 0) return config;
  return writeBrowserAppConfig(config);
}
