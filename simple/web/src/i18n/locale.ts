// The choice of the page's locale: the stored choice when it is a supported code, else the
// browser's languages (exactly, or by their language part), else English.
import { chooseLocale as chooseSharedLocale } from "@velkora/web-core/api/locale";
import { FALLBACK_LOCALE, supportedLocales } from "../messages";

export { browserLanguages } from "@velkora/web-core/api/locale";

export const LOCALE_STORAGE_KEY = "velkora.locale";

export function chooseLocale(
  stored: string | null | undefined,
  browserTags: readonly (string | null | undefined)[],
  supported: readonly string[] = supportedLocales,
): string {
  return chooseSharedLocale(stored, browserTags, supported, FALLBACK_LOCALE);
}

/** The stored choice; a storage that cannot be read counts as empty. */
export function readStoredLocale(): string | null {
  try {
    return globalThis.localStorage?.getItem(LOCALE_STORAGE_KEY) ?? null;
  } catch {
    return null;
  }
}

/** Stores the choice; false when the storage refuses the write. */
export function storeLocale(code: string): boolean {
  try {
    const storage = globalThis.localStorage;
    if (!storage) return false;
    storage.setItem(LOCALE_STORAGE_KEY, code);
    return true;
  } catch {
    return false;
  }
}
