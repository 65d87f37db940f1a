// The message catalogue: one table of texts per supported locale, the locale list with the
// names the language selector shows, and the lookup that every view's texts go through.
import { LOCALE_DISPLAY_NAMES } from "@velkora/web-core/messages/locales";
import { de } from "./de";
import { enUS } from "./en-US";
import { es } from "./es";
import { fr } from "./fr";
import { ru } from "./ru";
import { tr } from "./tr";
import type { MessageKey, MessageTable } from "./types";
import { zhCN } from "./zh-CN";
import { zhTW } from "./zh-TW";

export type { MessageKey, MessageTable } from "./types";

export const catalogue = {
  de,
  "en-US": enUS,
  es,
  fr,
  ru,
  tr,
  "zh-CN": zhCN,
  "zh-TW": zhTW,
} satisfies Record<string, MessageTable>;

/** A code that has a table in the catalogue. */
export type LocaleCode = keyof typeof catalogue;

function byteOrder(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

/** The codes that have a table, sorted by code in byte order. */
export const supportedLocales: readonly LocaleCode[] = Object.freeze(
  (Object.keys(catalogue) as LocaleCode[]).sort(byteOrder),
);

export const defaultLocale: LocaleCode = hasOwn(catalogue, "en-US")
  ? "en-US"
  : (supportedLocales[0] as LocaleCode);

export const localeDisplayNames = LOCALE_DISPLAY_NAMES as Readonly<Record<LocaleCode, string>>;

/** Whether `code` names a table of the catalogue (exactly, case included). */
export function isSupportedLocale(code: string): code is LocaleCode {
  return hasOwn(catalogue, code);
}

/** The name under which the language selector shows a locale; an unlisted code shows as itself. */
export function localeDisplayName(code: string): string {
  return hasOwn(localeDisplayNames, code) ? localeDisplayNames[code as LocaleCode] : code;
}

/** Every locale of the catalogue is written left to right. */
export function localeTextDirection(_code: string): "ltr" {
  return "ltr";
}

/** Values for the "{name}" placeholders of a text. */
export type MessageValues = Readonly<Record<string, string | number | boolean | null | undefined>>;

const placeholderPattern = /\{([A-Za-z0-9_]+)\}/g;

/**
 * The text of `key` in `locale`: that locale's own text when its table has the key (an empty
 * text included), else the English text, else the key itself. Each "{name}" is then replaced by
 * its value as text, in one pass, so inserted values are never expanded again; a name missing
 * from `values` stays as it is, a name present without a value becomes empty.
 */
export function translate(locale: string, key: string, values?: MessageValues): string {
  const text = lookup(locale, key);
  if (values === undefined || text.indexOf("{") < 0) return text;
  return text.replace(placeholderPattern, (whole, name: string) => {
    if (!hasOwn(values, name)) return whole;
    const value = values[name];
    return value === undefined || value === null ? "" : String(value);
  });
}

function lookup(locale: string, key: string): string {
  const own = tableOf(locale);
  if (own !== undefined && hasOwn(own, key)) return own[key as MessageKey];
  const fallback = tableOf(defaultLocale);
  if (fallback !== undefined && hasOwn(fallback, key)) return fallback[key as MessageKey];
  return key;
}

function tableOf(locale: string): MessageTable | undefined {
  return isSupportedLocale(locale) ? catalogue[locale] : undefined;
}

function hasOwn(object: object, key: string): boolean {
  return Object.prototype.hasOwnProperty.call(object, key);
}
