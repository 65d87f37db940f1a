// The choice of the page's locale: the stored choice when it is a supported code, else the
// browser's languages (exactly, or by their language part), else English.
import { FALLBACK_LOCALE, supportedLocales } from "../messages";

export const LOCALE_STORAGE_KEY = "velkora.locale";

const languagePart = (code: string): string => code.split("-")[0] ?? code;

export function chooseLocale(
  stored: string | null | undefined,
  browserLanguages: readonly (string | null | undefined)[],
  supported: readonly string[] = supportedLocales,
): string {
  const wanted = stored?.trim();
  if (wanted && supported.includes(wanted)) return wanted;
  const sorted = [...supported].sort();
  for (const entry of browserLanguages) {
    const candidate = entry?.trim();
    if (!candidate) continue;
    if (supported.includes(candidate)) return candidate;
    const match = sorted.find((code) => languagePart(code) === languagePart(candidate));
    if (match !== undefined) return match;
  }
  return FALLBACK_LOCALE;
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

/** The browser's preferred language followed by its list of preferred languages. */
export function browserLanguages(): string[] {
  const nav = (globalThis as { navigator?: Navigator }).navigator;
  if (!nav) return [];
  return [nav.language, ...(nav.languages ?? [])].filter((tag): tag is string => typeof tag === "string");
}
