// Rules of the marketplace tab: version order, the texts of a registry entry for a locale, the
// card state against the installed versions, and the formatting of sizes, counts and dates.
import type { MarketplaceEntry } from "../../api";
import type { InstalledVersion } from "./pluginRules";

// ---- Versions ----

interface ParsedVersion {
  core: [number, number, number];
  pre: (number | string)[];
}

const NUMBER = "(0|[1-9]\\d*)";
const SEMVER = new RegExp(`^v?${NUMBER}\\.${NUMBER}\\.${NUMBER}(?:-([0-9A-Za-z.-]+))?(?:\\+([0-9A-Za-z.-]+))?$`);

function parseVersion(text: string): ParsedVersion | null {
  const match = SEMVER.exec(text.trim());
  if (!match) return null;
  const pre = match[4] === undefined ? [] : match[4].split(".").map((part) => (/^\d+$/.test(part) ? Number(part) : part.toLowerCase()));
  return { core: [Number(match[1]), Number(match[2]), Number(match[3])], pre };
}

const looseCollator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });
const textCollator = new Intl.Collator();

/** Below zero when `a` is older than `b`, zero when equal, above zero when newer. */
export function compareVersions(a: string, b: string): number {
  const left = parseVersion(a);
  const right = parseVersion(b);
  if (!left || !right) return looseCollator.compare(a, b);
  for (let at = 0; at < 3; at += 1) {
    const diff = left.core[at]! - right.core[at]!;
    if (diff !== 0) return Math.sign(diff);
  }
  if (left.pre.length === 0 || right.pre.length === 0) return Math.sign(right.pre.length - left.pre.length);
  const length = Math.max(left.pre.length, right.pre.length);
  for (let at = 0; at < length; at += 1) {
    const x = left.pre[at];
    const y = right.pre[at];
    if (x === undefined) return -1;
    if (y === undefined) return 1;
    if (typeof x === "number" && typeof y === "number") {
      if (x !== y) return Math.sign(x - y);
      continue;
    }
    if (typeof x === "number") return -1;
    if (typeof y === "number") return 1;
    const diff = textCollator.compare(x, y);
    if (diff !== 0) return Math.sign(diff);
  }
  return 0;
}

// ---- Texts of an entry ----

/** A text that may be a translation key: 1 to 63 characters, no space. */
export function looksLikeKey(text: string): boolean {
  return text.length >= 1 && text.length <= 63 && !/\s/.test(text);
}

const normalCode = (code: string) => code.trim().replace(/_/g, "-").toLowerCase();

/** The manifest's locale codes in the order they are tried for `wanted`. */
export function orderLocaleCodes(codes: readonly string[], wanted: string): string[] {
  const target = normalCode(wanted);
  const language = target.split("-")[0] ?? "";
  const seenForms = new Set<string>();
  const firsts: string[] = [];
  for (const code of codes) {
    const form = normalCode(code);
    if (seenForms.has(form)) continue;
    seenForms.add(form);
    firsts.push(code);
  }
  const out: string[] = [];
  const taken = new Set<string>();
  const take = (code: string) => {
    if (taken.has(code)) return;
    taken.add(code);
    out.push(code);
  };
  const languageOf = (code: string) => normalCode(code).split("-")[0];
  for (const code of firsts) if (normalCode(code) === target) take(code);
  for (const code of codes) if (languageOf(code) === language) take(code);
  for (const code of firsts) if (normalCode(code) === "en-us") take(code);
  for (const code of codes) if (languageOf(code) === "en") take(code);
  for (const code of codes) take(code);
  return out;
}

const isObject = (value: unknown): value is Record<string, unknown> =>
  value !== null && typeof value === "object" && !Array.isArray(value);

const filledText = (value: unknown): string | null =>
  typeof value === "string" && value.trim() !== "" ? value.trim() : null;

/** A text of an entry for the locale: itself when it is no key, else its translation or nothing. */
export function lookupEntryText(text: string | undefined, manifest: Record<string, unknown> | undefined, locale: string): string | null {
  if (text === undefined || text === null) return null;
  if (typeof text !== "string") return null;
  if (!looksLikeKey(text)) return text;
  const locales = manifest?.locales;
  if (!isObject(locales)) return null;
  for (const code of orderLocaleCodes(Object.keys(locales), locale)) {
    const table = locales[code];
    if (!isObject(table)) continue;
    const direct = Object.prototype.hasOwnProperty.call(table, text) ? filledText(table[text]) : null;
    if (direct !== null) return direct;
    let node: unknown = table;
    for (const part of text.split(".")) {
      node = isObject(node) && Object.prototype.hasOwnProperty.call(node, part) ? node[part] : undefined;
    }
    const nested = filledText(node);
    if (nested !== null) return nested;
  }
  return null;
}

function firstFilled(...texts: (string | null)[]): string {
  for (const text of texts) {
    const trimmed = text?.trim() ?? "";
    if (trimmed !== "") return trimmed;
  }
  return "";
}

const manifestText = (entry: MarketplaceEntry, field: string): string | undefined => {
  const value = entry.manifest?.[field];
  return typeof value === "string" ? value : undefined;
};

export function entryDisplayName(entry: MarketplaceEntry, locale: string): string {
  return firstFilled(
    lookupEntryText(entry.name, entry.manifest, locale),
    lookupEntryText(manifestText(entry, "name"), entry.manifest, locale),
    entry.id,
  );
}

export function entryDescription(entry: MarketplaceEntry, locale: string): string {
  return firstFilled(
    lookupEntryText(entry.description, entry.manifest, locale),
    lookupEntryText(manifestText(entry, "description"), entry.manifest, locale),
  );
}

export function entryPublisher(entry: MarketplaceEntry, locale: string): string {
  return firstFilled(
    lookupEntryText(entry.publisher, entry.manifest, locale),
    lookupEntryText(manifestText(entry, "publisher"), entry.manifest, locale),
    entry.namespace,
  );
}

export function entryRepository(entry: MarketplaceEntry): string | null {
  const value = manifestText(entry, "repository");
  return value !== undefined && value.trim() !== "" ? value : null;
}

// ---- Card state ----

export const entryKey = (entry: Pick<MarketplaceEntry, "namespace" | "type" | "id">) =>
  `${entry.namespace}:${entry.type}:${entry.id}`;

export type CardState = { state: "install" } | { state: "update" | "installed"; installedVersion: string };

export function cardState(entry: MarketplaceEntry, installed: ReadonlyMap<string, InstalledVersion>): CardState {
  const found = installed.get(`${entry.type}:${entry.id}`);
  if (!found) return { state: "install" };
  return { state: compareVersions(found.version, entry.version) < 0 ? "update" : "installed", installedVersion: found.version };
}

export const fallbackFileName = (entry: MarketplaceEntry) => `${entry.id}-${entry.version}.velplugin`;

// ---- Formatting ----

const UNITS = ["B", "KB", "MB", "GB"] as const;

export function formatPackageSize(bytes: number | undefined | null, locale: string): string | null {
  if (typeof bytes !== "number" || !(bytes > 0)) return null;
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const whole = value >= 10 || unit === 0;
  const text = new Intl.NumberFormat(locale, whole ? { maximumFractionDigits: 0 } : { maximumFractionDigits: 1 }).format(value);
  return `${text} ${UNITS[unit]}`;
}

export function formatDate(time: number | undefined | null, locale: string): string | null {
  if (typeof time !== "number" || time === 0 || !Number.isFinite(time)) return null;
  return new Intl.DateTimeFormat(locale, { dateStyle: "medium" }).format(new Date(time));
}

export function formatCount(count: number, locale: string): string {
  return new Intl.NumberFormat(locale).format(count);
}
