// Which notice the page shows for the core's start-up, a plugin re-import and an extension's
// notification.
import type { ConnectionStateName, NotificationEvent, StartupPhaseStatus, StartupProgress, StartupStatus, Translate } from "../../api";

export type NoticeType = "loading" | "success" | "info" | "warning" | "error";

export interface Notice {
  id?: string;
  type: NoticeType;
  title?: string;
  description?: string;
  duration?: number;
  closable?: boolean;
}

/** The duration of notices that stay until the page replaces or dismisses them. */
export const STAYING = 1_000_000_000;
export const STARTUP_NOTICE_ID = "startup-status";
export const IMPORT_NOTICE_ID = "plugin-import-refresh";

export const PENDING_STARTUP: StartupStatus = {
  plugins: { state: "pending" },
  deviceDiscovery: { state: "pending" },
  extensions: { state: "pending" },
};

export function progressCounts(progress: StartupProgress | undefined | null): progress is StartupProgress {
  return progress !== undefined && progress !== null && progress.total > 0;
}

function joined(parts: string[]): string {
  return parts.filter((part) => part !== "").join(" · ");
}

function retryText(progress: StartupProgress, t: Translate): string {
  return t(progress.supportsRetry ? "plugins.import.progress.retryPolicy.auto" : "plugins.import.progress.retryPolicy.none");
}

export function runningSummary(progress: StartupProgress, t: Translate): string {
  const parts = [
    t("plugins.import.progress.runningSummary", {
      total: progress.total,
      completed: progress.completed,
      succeeded: progress.succeeded,
      failed: progress.failed,
    }),
    retryText(progress, t),
  ];
  if (progress.currentPluginId) parts.push(t("plugins.import.progress.current", { pluginId: progress.currentPluginId }));
  return joined(parts);
}

export function completedSummary(progress: StartupProgress, t: Translate): string {
  if (progress.failed > 0)
    return joined([
      t("plugins.import.progress.completedPartialSummary", {
        total: progress.total,
        succeeded: progress.succeeded,
        failed: progress.failed,
      }),
      retryText(progress, t),
    ]);
  return t("plugins.import.progress.completedSuccessSummary", { total: progress.total, succeeded: progress.succeeded });
}

const running = (phase: StartupPhaseStatus) => phase.state === "pending" || phase.state === "running";

/**
 * The start-up notice for the connection state and the status; null when none is due. While the
 * core's address cannot be learned, `linkError` (the shell's text) is shown instead of the
 * progress of a start that is not happening.
 */
export function startupNotice(
  connection: ConnectionStateName,
  status: StartupStatus,
  t: Translate,
  linkError?: string,
): Notice | null {
  if (connection !== "connected" && linkError !== undefined && linkError !== "")
    return { type: "error", title: t("startup.coreFailedTitle"), description: linkError, closable: false };
  if (connection !== "connected")
    return {
      type: "loading",
      title: t("startup.coreConnectingTitle"),
      description: t("startup.coreConnectingDescription"),
      closable: false,
    };
  for (const phase of [status.plugins, status.deviceDiscovery, status.extensions]) {
    if (phase.state !== "failed") continue;
    const detail = (phase.detail ?? "").trim() || t("common.unknown");
    return {
      type: "warning",
      title: t("startup.failedTitle"),
      description: t("startup.failedDescription", { detail }),
      closable: true,
    };
  }
  if (running(status.plugins))
    return {
      type: "loading",
      title: t("startup.pluginsInitializingTitle"),
      description: progressCounts(status.plugins.progress)
        ? runningSummary(status.plugins.progress, t)
        : t("startup.pluginsInitializingDescription"),
      closable: false,
    };
  if (running(status.deviceDiscovery))
    return {
      type: "loading",
      title: t("startup.deviceDiscoveryTitle"),
      description: t("startup.deviceDiscoveryDescription"),
      closable: false,
    };
  if (running(status.extensions))
    return {
      type: "loading",
      title: t("startup.extensionsTitle"),
      description: t("startup.extensionsDescription"),
      closable: false,
    };
  return null;
}

/** The combination of counts that one start-up import result notice stands for. */
export function resultKey(progress: StartupProgress): string {
  return `${progress.total}/${progress.succeeded}/${progress.failed}`;
}

/** The notice of a finished start-up import (no id, default duration). */
export function startupResultNotice(progress: StartupProgress, t: Translate): Notice {
  const partial = progress.failed > 0;
  return {
    type: partial ? "warning" : "success",
    title: t(partial ? "plugins.import.progress.completedPartialTitle" : "plugins.import.progress.completedSuccessTitle"),
    description: completedSummary(progress, t),
    closable: partial,
  };
}

/** The re-import notice for a progress; null when the progress does not count. */
export function importNotice(progress: StartupProgress, t: Translate): Notice | null {
  if (!progressCounts(progress)) return null;
  if (progress.completed < progress.total)
    return {
      id: IMPORT_NOTICE_ID,
      type: "loading",
      title: t("plugins.import.progress.runningTitle"),
      description: runningSummary(progress, t),
      duration: STAYING,
      closable: false,
    };
  const partial = progress.failed > 0;
  return {
    id: IMPORT_NOTICE_ID,
    type: partial ? "warning" : "success",
    title: t(partial ? "plugins.import.progress.completedPartialTitle" : "plugins.import.progress.completedSuccessTitle"),
    description: completedSummary(progress, t),
    duration: partial ? 8_000 : 5_000,
    closable: partial,
  };
}

/** The notice of an extension's notification. */
export function notificationNotice(event: NotificationEvent): Notice {
  const title = typeof event.title === "string" ? event.title : "";
  const description = typeof event.description === "string" ? event.description : "";
  if (event.type === "persistent" && typeof event.id === "string" && event.id !== "")
    return { id: event.id, type: "loading", title, description, duration: STAYING };
  const level = event.level;
  const type: NoticeType = level === "error" || level === "warning" || level === "success" ? level : "info";
  return { type, title, description };
}
