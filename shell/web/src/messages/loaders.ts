// The tables of the catalogue as the page loads them: English, the default and every table's
// fallback, comes with the page's main script; each other table is a chunk of its own, loaded at
// start for a page that starts in its locale and otherwise when the language is changed to it.
import { enUS } from "./en-US";
import type { MessageTable } from "./types";

export const defaultTable: MessageTable = enUS;

const loaders: Record<string, () => Promise<MessageTable>> = {
  de: () => import("./de").then((table) => table.de),
  "en-US": () => Promise.resolve(enUS),
  es: () => import("./es").then((table) => table.es),
  fr: () => import("./fr").then((table) => table.fr),
  ru: () => import("./ru").then((table) => table.ru),
  tr: () => import("./tr").then((table) => table.tr),
  "zh-CN": () => import("./zh-CN").then((table) => table.zhCN),
  "zh-TW": () => import("./zh-TW").then((table) => table.zhTW),
};

/** The codes that have a table, sorted by code in byte order (as the catalogue lists them). */
export const tableLocales: readonly string[] = Object.freeze(Object.keys(loaders).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0)));

/** The table of `code`; fails for a code without one or when its chunk cannot be loaded. */
export function loadMessageTable(code: string): Promise<MessageTable> {
  const load = Object.prototype.hasOwnProperty.call(loaders, code) ? loaders[code] : undefined;
  return load ? load() : Promise.reject(new Error(`No message table for ${code}`));
}
