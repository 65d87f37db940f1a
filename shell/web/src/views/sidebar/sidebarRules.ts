import type { ConnectionState, Translate } from "../../api";
import type { ActiveView, ExtensionPageShortcut } from "../../navigation";

/** The connection dot's tooltip: the state, and while connected the address without its scheme. */
export function connectionTooltip(connection: ConnectionState, t: Translate): string {
  if (connection.state === "connected") {
    const text = t("sidebar.connectionConnected");
    const url = connection.url?.replace(/^wss?:\/\//i, "") ?? "";
    return url === "" ? text : `${text} · ${url.replace(/\/$/, "")}`;
  }
  return t(connection.state === "connecting" ? "sidebar.connectionConnecting" : "sidebar.connectionDisconnected");
}

/** The quick access entries: the pinned ones, and the unpinned ones that the view asks for. */
export function quickAccessEntries(
  view: ActiveView,
  pinned: readonly ExtensionPageShortcut[],
  unpinned: readonly ExtensionPageShortcut[],
): { shortcut: ExtensionPageShortcut; pinned: boolean }[] {
  const entries = pinned.map((shortcut) => ({ shortcut, pinned: true }));
  if (view.kind === "plugins-overview") entries.push(...unpinned.map((shortcut) => ({ shortcut, pinned: false })));
  else if (view.kind === "plugin-page") {
    const shown = unpinned.find((shortcut) => shortcut.id === view.extId);
    if (shown) entries.push({ shortcut: shown, pinned: false });
  }
  return entries;
}

/** The settings button's tooltip. */
export function settingsTooltip(updateAvailable: boolean, version: string | undefined, force: boolean, t: Translate): string {
  if (updateAvailable && version)
    return t(force ? "sidebar.forceUpdateAvailableTooltip" : "sidebar.updateAvailableTooltip", { version });
  return t("nav.settings");
}
