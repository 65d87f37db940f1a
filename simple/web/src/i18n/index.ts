// The page's languages: the translation library set up with the eight tables, the document's
// language and direction, the core told of every change, and the hook through which views read
// texts.
import i18next, { type i18n as I18nInstance } from "i18next";
import { useCallback, useMemo } from "react";
import { initReactI18next, useTranslation } from "react-i18next";
import { api } from "../api/api";
import { FALLBACK_LOCALE, catalogue, fillPlaceholders, isSupportedLocale, supportedLocales, textDirection, type MessageValues } from "../messages";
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
  const resources = Object.fromEntries(Object.entries(catalogue).map(([code, table]) => [code, { translation: table }]));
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

export type Translate = (key: string, values?: MessageValues) => string;

export interface LanguageAccess {
  locale: string;
  dir: "ltr" | "rtl";
  setLocale: (code: string) => void;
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
  const setLocale = useCallback(
    (code: string) => {
      const trimmed = code.trim();
      void instance.changeLanguage(isSupportedLocale(trimmed) ? trimmed : FALLBACK_LOCALE);
    },
    [instance],
  );
  return useMemo(
    () => ({ locale, dir: textDirection(locale), setLocale, t, supportedLocales }),
    [locale, setLocale, t],
  );
}
