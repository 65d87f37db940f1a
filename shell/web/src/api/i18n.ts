// Translation start-up and the localisation hook of every view. The catalogue (one flat table of
// texts per locale) is handed in by the page's bootstrap.
import { browserLanguages, chooseLocale } from "@velkora/web-core/api/locale";
import i18next, { type i18n as I18nInstance } from "i18next";
import { useCallback, useMemo } from "react";
import { initReactI18next, useTranslation } from "react-i18next";
import { api } from "./api";
import { appConfigStore } from "./appConfigStore";
import { logger } from "@velkora/web-core/api/logger";

export const DEFAULT_LOCALE = "en-US";

/** The message catalogue: a table per locale code, the sorted codes and the default one. */
export interface MessageCatalogue {
  catalogue: Record<string, Record<string, string>>;
  supportedLocales: readonly string[];
  defaultLocale: string;
}

/** What start-up asks of the rest of the page (the store, the core, the browser). */
export interface I18nEnvironment {
  getLocalePreference: () => Promise<string>;
  persistLocalePreference: (locale: string) => Promise<unknown>;
  announceLocale: (locale: string) => Promise<unknown>;
  browserLanguages: () => string[];
  document: Document | null;
}

const pageEnvironment: I18nEnvironment = {
  getLocalePreference: async () => (await appConfigStore.getAppConfig()).localePreference,
  persistLocalePreference: (locale) => appConfigStore.setLocalePreference(locale),
  announceLocale: (locale) => api.setLocale(locale),
  browserLanguages,
  document: typeof document === "undefined" ? null : document,
};

/** The locale a page starts in, from the stored preference and the browser's languages. */
export { chooseLocale as chooseInitialLocale };

/** The page's translation library instance. */
export const i18n: I18nInstance = i18next.createInstance();
let supportedCodes: readonly string[] = [];
let defaultCode = DEFAULT_LOCALE;
let languageSubscribed = false;

function applyToDocument(doc: Document | null, locale: string): void {
  if (!doc) return;
  doc.documentElement.lang = locale;
  doc.documentElement.dir = i18n.dir(locale);
}

/** Starts the translation library once, before the first render; never fails. */
export async function initI18n(messages: MessageCatalogue, env: I18nEnvironment = pageEnvironment): Promise<void> {
  if (i18n.isInitialized) return;
  supportedCodes = [...messages.supportedLocales].sort();
  defaultCode = messages.defaultLocale || supportedCodes[0] || DEFAULT_LOCALE;

  let preference = "";
  try {
    preference = await env.getLocalePreference();
  } catch (error) {
    logger.error("i18n.initialLocale.resolve_failed", undefined, error);
  }
  const initial = chooseLocale(preference, env.browserLanguages(), supportedCodes, defaultCode);

  const resources = Object.fromEntries(
    Object.entries(messages.catalogue).map(([code, table]) => [code, { translation: table }]),
  );
  try {
    await i18n.use(initReactI18next).init({
      resources,
      lng: initial,
      supportedLngs: [...supportedCodes],
      fallbackLng: DEFAULT_LOCALE,
      keySeparator: false,
      nsSeparator: false,
      returnEmptyString: true,
      returnNull: false,
      interpolation: { prefix: "{", suffix: "}", escapeValue: false },
      react: { useSuspense: false },
    });
  } catch (error) {
    logger.error("i18n.init_failed", { locale: initial }, error);
  }

  const resolved = i18n.resolvedLanguage ?? DEFAULT_LOCALE;
  applyToDocument(env.document, resolved);
  env.announceLocale(resolved).catch(() => undefined);

  if (!languageSubscribed) {
    languageSubscribed = true;
    i18n.on("languageChanged", (locale: string) => {
      applyToDocument(env.document, locale);
      env.persistLocalePreference(locale).catch((error: unknown) => {
        logger.error("i18n.localePreference.persist_failed", { locale }, error);
      });
      env.announceLocale(locale).catch((error: unknown) => {
        logger.error("i18n.locale.broadcast_failed", { locale }, error);
      });
    });
  }
}

export type Translate = (key: string, values?: Record<string, unknown>) => string;

export interface I18nHandle {
  locale: string;
  dir: "ltr" | "rtl";
  t: Translate;
  supportedLocales: readonly string[];
  setLocale: (code: string) => void;
}

/** The localisation hook of every view. */
export function useI18n(): I18nHandle {
  const { t: translate, i18n: instance } = useTranslation();
  const locale = instance.resolvedLanguage ?? instance.language ?? defaultCode;
  const t = useCallback<Translate>((key, values) => String(translate(key, values ?? {})), [translate]);
  const setLocale = useCallback(
    (code: string) => {
      const trimmed = code.trim();
      const next = supportedCodes.includes(trimmed) ? trimmed : defaultCode;
      instance.changeLanguage(next).catch((error: unknown) => {
        logger.error("i18n.locale.change_failed", { locale: next }, error);
      });
    },
    [instance],
  );
  return useMemo(
    () => ({ locale, dir: instance.dir(locale), t, supportedLocales: supportedCodes, setLocale }),
    [locale, instance, t, setLocale],
  );
}
