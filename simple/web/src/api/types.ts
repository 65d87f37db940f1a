// The records of the simple interface: those of the core and the shell records both pages share,
// and the shell settings the simple shell keeps for its page.
import type { WindowCloseBehavior } from "@velkora/web-core/api/types";

export * from "@velkora/web-core/api/types";
export type { UpdateInfo } from "@velkora/web-core/api/updateCheck";

/** The shell settings the simple shell keeps for its page. */
export interface AppConfig {
  windowCloseBehavior: WindowCloseBehavior;
  launchOnStartup: boolean;
}
