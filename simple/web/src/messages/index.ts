// The message catalogue of the simple interface as the page uses it: the supported locales, the
// tables as the page loads them, and the filling of "{name}" placeholders. English, the default
// and every table's fallback, comes with the page's main script; each other table is a chunk of
// its own, loaded before the page starts in its locale or changes to it.
import { enUS } from "./en-US";
import type { MessageTable } from "./types";

export type { MessageKey, MessageTable } from "./types";

const loaders: Readonly<Record<string, () => Promise<MessageTable>>> = Object.freeze({
  de: () => import("./de").then((table) => table.de),
  "en-US": () => Promise.resolve(enUS),
  es: () => import("./es").then((table) => table.es),
  fr: () => import("./fr").then((table) => table.fr),
  ru: () => import("./ru").then((table) => table.ru),
  tr: () => import("./tr").then((table) => table.tr),
  "zh-CN": () => import("./zh-CN").then((table) => table.zhCN),
  "zh-TW": () => import("./zh-TW").then((table) => table.zhTW),
});

export const FALLBACK_LOCALE = "en-US";

/** The table of the fallback locale, at hand from the start. */
export const fallbackTable: MessageTable = enUS;

/** The supported codes in ascending order. */
export const supportedLocales: readonly string[] = Object.freeze(
  Object.keys(loaders).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0)),
);

/** Whether `code` names a table of the catalogue (exactly, case included). */
export function isSupportedLocale(code: string): boolean {
  return Object.prototype.hasOwnProperty.call(loaders, code);
}

/** The table of `code`; fails for a code without one or when its chunk cannot be loaded. */
export function loadMessageTable(code: string): Promise<MessageTable> {
  const load = isSupportedLocale(code) ? loaders[code] : undefined;
  return load ? load() : Promise.reject(new Error(`No message table for ${code}`));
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
