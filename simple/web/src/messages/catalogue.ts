// The whole message catalogue, every table at hand: what the catalogue's check and the tests of
// the texts read. The page itself loads its tables through the catalogue's index.
import { de } from "./de";
import { enUS } from "./en-US";
import { es } from "./es";
import { fr } from "./fr";
import { FALLBACK_LOCALE, fillPlaceholders, type MessageValues } from "./index";
import { ru } from "./ru";
import { tr } from "./tr";
import type { MessageTable } from "./types";
import { zhCN } from "./zh-CN";
import { zhTW } from "./zh-TW";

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

/** The text of `key` in `locale` (else in English, else the key itself) with its placeholders filled. */
export function translateIn(locale: string, key: string, values?: MessageValues): string {
  const own = Object.prototype.hasOwnProperty.call(catalogue, locale) ? (catalogue[locale] as Record<string, string>) : undefined;
  const fallback = catalogue[FALLBACK_LOCALE] as Record<string, string>;
  const text =
    own !== undefined && Object.prototype.hasOwnProperty.call(own, key)
      ? own[key]
      : Object.prototype.hasOwnProperty.call(fallback, key)
        ? fallback[key]
        : key;
  return fillPlaceholders(text ?? key, values);
}
