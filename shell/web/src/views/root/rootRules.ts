// The root view's rules over the device list, the LED locks, the extension-page shortcuts and the
// order of its pages.
import type { DeviceDto, ExtensionPluginDto, LedLocksChangedEvent, OutputLocksDto } from "../../api";
import { normalizeScope, type Scope } from "../../devices";
import type { ActiveView, ActiveViewKind, ExtensionPageShortcut } from "../../navigation";

export type { ActiveView, ActiveViewKind, ExtensionPageShortcut } from "../../navigation";

/**
 * The selection after a new device list: none for an empty list; kept while its device is still
 * listed, else the first device; fitted to the list either way.
 */
export function selectionAfterList(selected: Scope | null, devices: readonly DeviceDto[]): Scope | null {
  const first = devices[0];
  if (first === undefined) return null;
  const kept = selected !== null && devices.some((device) => device.port === selected.port);
  return normalizeScope(kept ? selected : { port: first.port }, devices);
}

/** The list with one device replaced by its fresh record; unchanged when the port is not listed. */
export function replaceDevice(devices: readonly DeviceDto[], fresh: DeviceDto): DeviceDto[] | null {
  const index = devices.findIndex((device) => device.port === fresh.port);
  if (index < 0) return null;
  const next = [...devices];
  next[index] = fresh;
  return next;
}

/** The lock list after a "led-locks-changed" event: the affected ports' entries replaced. */
export function mergeLocks(current: readonly OutputLocksDto[], event: LedLocksChangedEvent): OutputLocksDto[] {
  const affected = new Set(event.affectedPorts);
  return [...current.filter((entry) => !affected.has(entry.port)), ...event.locks];
}

/** The extensions of a plugin list that have a page, in the core's order. */
export function shortcutsOf(extensions: readonly ExtensionPluginDto[]): ExtensionPageShortcut[] {
  const out: ExtensionPageShortcut[] = [];
  for (const extension of extensions) {
    if (!extension.page) continue;
    const shortcut: ExtensionPageShortcut = {
      id: extension.id,
      name: extension.name,
      page: extension.page,
      enabled: extension.enabled,
    };
    if (extension.description) shortcut.description = extension.description;
    out.push(shortcut);
  }
  return out;
}

/** The unpinned ids cut down to those of known shortcuts; null when nothing would be removed. */
export function prunedUnpinned(unpinned: readonly string[], shortcuts: readonly ExtensionPageShortcut[]): string[] | null {
  const known = new Set(shortcuts.map((shortcut) => shortcut.id));
  const kept = unpinned.filter((id) => known.has(id));
  return kept.length === unpinned.length ? null : kept;
}

/** The unpinned ids after pressing the pin button of `id`: removed when there, else appended. */
export function toggledUnpinned(unpinned: readonly string[], id: string): string[] {
  return unpinned.includes(id) ? unpinned.filter((entry) => entry !== id) : [...unpinned, id];
}

/** The order number of a page; a move to a greater number slides upward. */
export function viewOrder(
  view: ActiveView,
  devices: readonly DeviceDto[],
  selected: Scope | null,
  shortcuts: readonly ExtensionPageShortcut[],
): number {
  switch (view.kind) {
    case "home":
      return 0;
    case "device-detail": {
      if (selected === null) return 0;
      return devices.findIndex((device) => device.port === selected.port) + 1 || 1;
    }
    case "plugin-page": {
      const index = shortcuts.findIndex((shortcut) => shortcut.id === view.extId);
      return index < 0 ? 9997 : 9000 + index;
    }
    case "plugins-overview":
      return 9998;
    case "settings":
      return 9999;
  }
}

export interface LayoutChoice {
  disableScroll: boolean;
  hideScrollbar: boolean;
  fullBleed: boolean;
}

export function layoutFor(kind: ActiveViewKind): LayoutChoice {
  switch (kind) {
    case "settings":
    case "plugins-overview":
      return { disableScroll: false, hideScrollbar: true, fullBleed: false };
    case "plugin-page":
      return { disableScroll: true, hideScrollbar: false, fullBleed: true };
    default:
      return { disableScroll: true, hideScrollbar: false, fullBleed: false };
  }
}
