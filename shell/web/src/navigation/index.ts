// What the views tell each other about navigation: the pages the root view shows and the
// shortcuts to extension pages that the sidebar offers.
import type { ExtensionPageSource, LocalizedText } from "../api";

/** Which page the root view shows; `extId` only on an extension page. */
export type ActiveView =
  | { kind: "home" }
  | { kind: "device-detail" }
  | { kind: "settings" }
  | { kind: "plugins-overview" }
  | { kind: "plugin-page"; extId: string };

export type ActiveViewKind = ActiveView["kind"];

export interface ExtensionPageShortcut {
  id: string;
  name: LocalizedText;
  description?: LocalizedText;
  page: ExtensionPageSource;
  enabled: boolean;
}
