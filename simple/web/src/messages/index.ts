// The message catalogue of the simple interface: one table of texts per supported locale, and the
// filling of "{name}" placeholders.
import { de } from "./de";
import { enUS } from "./en-US";
import { es } from "./es";
import { fr } from "./fr";
import { ru } from "./ru";
import { tr } from "./tr";
import type { MessageTable } from "./types";
import { zhCN } from "./zh-CN";
import { zhTW } from "./zh-TW";

export type { MessageKey, MessageTable } from "./types";

export const catalogue: Readonly<Record<string, MessageTable>> = Object.freeze({
  de,
  "en-US": enUS,
  es,
  fr,
  ru,
  tr,
  "zh-CN": zhCN,
  "zh-TW": zhTW,
});

export const FALLBACK_LOCALE = "en-US";

/** The supported codes in ascending order. */
export const supportedLocales: readonly string[] = Object.freeze(
  Object.keys(catalogue).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0)),
);

/** Whether `code` names a table of the catalogue (exactly, case included). */
export function isSupportedLocale(code: string): boolean {
  return Object.prototype.hasOwnProperty.call(catalogue, code);
}

/** Every locale of the catalogue is written left to right. */
export function textDirection(_code: string): "ltr" | "rtl" {
  return "ltr";
}

export type MessageValues = Readonly<Record<string, unknown>>;

const placeholder = /\{([^{}]*)\}/g;

/**
 * Fills the "{name}" placeholders of a text in one pass (inserted values are not expanded again).
 * A name passed without a value becomes empty; a name not passed stays as written.
 */
export function fillPlaceholders(text: string, values?: MessageValues): string {
  if (values === undefined || !text.includes("{")) return text;
  return text.replace(placeholder, (whole, inner: string) => {
    const name = inner.trim();
    if (!Object.prototype.hasOwnProperty.call(values, name)) return whole;
    const value = values[name];
    return value === undefined || value === null ? "" : String(value);
  });
}

/** The text of `key` in `locale` (else in English, else the key itself) with its placeholders filled. */
export function translateIn(locale: string, key: string, values?: MessageValues): string {
  const own = isSupportedLocale(locale) ? (catalogue[locale] as Record<string, string>) : undefined;
  const fallback = catalogue[FALLBACK_LOCALE] as Record<string, string>;
  const text =
    own !== undefined && Object.prototype.hasOwnProperty.call(own, key)
      ? own[key]
      : Object.prototype.hasOwnProperty.call(fallback, key)
        ? fallback[key]
        : key;
  return fillPlaceholders(text ?? key, values);
}
