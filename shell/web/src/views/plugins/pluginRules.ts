// Rules of the plugins page over the core's plugin list: sorting, the filter, the installed
// versions the marketplace compares with, and the list after a switch.
import {
  resolveLocalizedText,
  type ControllerPluginDto,
  type EffectPluginDto,
  type ExtensionPluginDto,
  type PluginListDto,
} from "../../api";

export type PluginKind = "effects" | "controllers" | "extensions";
export type PluginTab = "market" | PluginKind;
export type AnyPlugin = ControllerPluginDto | EffectPluginDto | ExtensionPluginDto;

export const PLUGIN_KINDS: readonly PluginKind[] = ["effects", "controllers", "extensions"];

/** The singular word of a kind, as registry entries and import candidates name it. */
export const KIND_WORD: Record<PluginKind, "effect" | "controller" | "extension"> = {
  effects: "effect",
  controllers: "controller",
  extensions: "extension",
};

export interface InstalledVersion {
  id: string;
  type: "effect" | "controller" | "extension";
  version: string;
}

/** The items sorted by their localized names (locale-aware); equal names keep the core's order. */
export function sortedByName<T extends AnyPlugin>(items: readonly T[], locale: string): T[] {
  const collator = new Intl.Collator(locale);
  return items
    .map((item, index) => ({ item, index, name: resolveLocalizedText(item.name, locale) }))
    .sort((a, b) => collator.compare(a.name, b.name) || a.index - b.index)
    .map((entry) => entry.item);
}

/** The text the filter searches in, joined with single spaces. */
export function searchText(item: AnyPlugin, kind: PluginKind, locale: string): string {
  const parts = [item.id, resolveLocalizedText(item.name, locale), resolveLocalizedText(item.description, locale)];
  if (kind === "effects") parts.push(resolveLocalizedText((item as EffectPluginDto).group, locale));
  parts.push(item.publisher, item.version, item.license ?? "", item.repository ?? "");
  return parts.join(" ");
}

/** The items that the filter keeps: all for a blank filter, else those whose text holds it (case ignored). */
export function filtered<T extends AnyPlugin>(items: readonly T[], kind: PluginKind, filter: string, locale: string): T[] {
  const needle = filter.trim().toLowerCase();
  if (needle === "") return [...items];
  return items.filter((item) => searchText(item, kind, locale).toLowerCase().includes(needle));
}

/** The installed versions by "kind:id" (kind singular), from the unfiltered lists. */
export function installedByKey(list: PluginListDto | null): Map<string, InstalledVersion> {
  const out = new Map<string, InstalledVersion>();
  if (!list) return out;
  for (const kind of PLUGIN_KINDS) {
    const type = KIND_WORD[kind];
    for (const item of list[kind]) out.set(`${type}:${item.id}`, { id: item.id, type, version: item.version });
  }
  return out;
}

/** The list with `enabled` set on every item of the kind whose id is given. */
export function withEnabled(list: PluginListDto, kind: PluginKind, ids: readonly string[], enabled: boolean): PluginListDto {
  const set = new Set(ids);
  const patch = <T extends AnyPlugin>(items: T[]): T[] =>
    items.map((item) => (set.has(item.id) && item.enabled !== enabled ? { ...item, enabled } : item));
  return { ...list, [kind]: patch(list[kind] as AnyPlugin[]) } as PluginListDto;
}

/** The ids of a set that a plugin list still holds. */
export function stillListed(ids: ReadonlySet<string>, list: PluginListDto): Set<string> {
  const listed = new Set<string>();
  for (const kind of PLUGIN_KINDS) for (const item of list[kind]) listed.add(item.id);
  return new Set([...ids].filter((id) => listed.has(id)));
}

/** The meta line of a card: publisher, "v" and the version, and the license, each when not empty. */
export function metaLine(item: Pick<AnyPlugin, "publisher" | "version" | "license">): string {
  return [item.publisher, item.version ? `v${item.version}` : "", item.license ?? ""].filter((part) => part !== "").join(" · ");
}

/** The text of a refresh failure that reports plugins that failed to import; it gets no notice. */
export function refreshEndedWithErrors(text: string): boolean {
  return text.startsWith("Plugin refresh completed with errors:");
}
