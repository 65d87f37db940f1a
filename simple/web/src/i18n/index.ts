// The page's languages: the translation library set up with the English table and the one of the
// starting locale (each other table is loaded when the page changes to it), the document's
// language and direction, the core told of every change, and the hook through which views read
// texts.
import i18next, { type i18n as I18nInstance } from "i18next";
import { useCallback, useMemo } from "react";
import { initReactI18next, useTranslation } from "react-i18next";
import { api } from "../api/api";
import { logger } from "../api/logger";
import {
  FALLBACK_LOCALE,
  fallbackTable,
  fillPlaceholders,
  isSupportedLocale,
  loadMessageTable,
  supportedLocales,
  textDirection,
  type MessageValues,
} from "../messages";
import { browserLanguages, chooseLocale, readStoredLocale, storeLocale } from "./locale";

export { chooseLocale, LOCALE_STORAGE_KEY } from "./locale";

export const i18n: I18nInstance = i18next.createInstance();

export interface LanguageEnvironment {
  announce: (locale: string) => Promise<unknown>;
  store: (locale: string) => boolean;
  readStored: () => string | null;
  browserLanguages: () => string[];
  document: Document | null;
}

const pageEnvironment = (): LanguageEnvironment => ({
  announce: (locale) => api.setLocale(locale),
  store: storeLocale,
  readStored: readStoredLocale,
  browserLanguages,
  document: typeof document === "undefined" ? null : document,
});

function applyToDocument(doc: Document | null, locale: string): void {
  if (!doc) return;
  doc.documentElement.lang = locale;
  doc.documentElement.dir = textDirection(locale);
}

let changeHandlerInstalled = false;

/** Sets up the languages once, before the first render. */
export async function initLanguages(env: LanguageEnvironment = pageEnvironment()): Promise<void> {
  if (i18n.isInitialized) return;
  const initial = chooseLocale(env.readStored(), env.browserLanguages());
  const resources: Record<string, { translation: Record<string, string> }> = { [FALLBACK_LOCALE]: { translation: fallbackTable } };
  if (initial !== FALLBACK_LOCALE) {
    // Without its table the page starts in English, the fallback of every text.
    try {
      resources[initial] = { translation: await loadMessageTable(initial) };
    } catch (error) {
      logger.error("i18n.table.load_failed", { locale: initial }, error);
    }
  }
  await i18n.use(initReactI18next).init({
    resources,
    lng: initial,
    supportedLngs: [...supportedLocales],
    fallbackLng: FALLBACK_LOCALE,
    keySeparator: false,
    nsSeparator: false,
    returnNull: false,
    interpolation: { escapeValue: false },
    react: { useSuspense: false },
  });
  const resolved = i18n.resolvedLanguage ?? FALLBACK_LOCALE;
  applyToDocument(env.document, resolved);
  env.announce(resolved).catch(() => undefined);
  if (!changeHandlerInstalled) {
    changeHandlerInstalled = true;
    i18n.on("languageChanged", (locale: string) => {
      if (env.store(locale)) applyToDocument(env.document, locale);
      env.announce(locale).catch(() => undefined);
    });
  }
}

/**
 * Changes the page to `code` (trimmed; an unsupported code means English), loading its table first
 * when it is not at hand; never fails: a table that cannot be loaded leaves the page as it was.
 */
export async function changeLocale(code: string, instance: I18nInstance = i18n): Promise<void> {
  const trimmed = code.trim();
  const next = isSupportedLocale(trimmed) ? trimmed : FALLBACK_LOCALE;
  try {
    if (!instance.hasResourceBundle(next, "translation"))
      instance.addResourceBundle(next, "translation", await loadMessageTable(next));
    await instance.changeLanguage(next);
  } catch (error) {
    logger.error("i18n.locale.change_failed", { locale: next }, error);
  }
}

export type Translate = (key: string, values?: MessageValues) => string;

export interface LanguageAccess {
  locale: string;
  dir: "ltr" | "rtl";
  /** Loads the table of `code` when it is not at hand, then changes to it; never fails. */
  setLocale: (code: string) => Promise<void>;
  t: Translate;
  supportedLocales: readonly string[];
}

/** The current locale, its direction, the change operation and the text lookup. */
export function useI18n(): LanguageAccess {
  const { t: lookup, i18n: instance } = useTranslation();
  const locale = instance.resolvedLanguage ?? instance.language ?? FALLBACK_LOCALE;
  // The library gives the text (own locale, else English, else the key); the placeholders are
  // filled here in single braces.
  const t = useCallback<Translate>((key, values) => fillPlaceholders(String(lookup(key)), values), [lookup]);
  const setLocale = useCallback((code: string) => changeLocale(code, instance), [instance]);
  return useMemo(
    () => ({ locale, dir: textDirection(locale), setLocale, t, supportedLocales }),
    [locale, setLocale, t],
  );
}
