// The producers of background notices that the root view runs for the life of the page: the
// core's start-up, plugin re-imports, extension notifications and the update check.
import { useCallback, useEffect, useRef, useState } from "react";
import {
  api,
  getCoreRpcClient,
  logger,
  useI18n,
  type ConnectionState,
  type PluginImportProgressEvent,
  type StartupStatus,
} from "../../api";
import { invokeShell, isInShell } from "@velkora/web-core/api/shell";
import {
  IMPORT_NOTICE_ID,
  PENDING_STARTUP,
  STARTUP_NOTICE_ID,
  STAYING,
  importNotice,
  notificationNotice,
  progressCounts,
  resultKey,
  startupNotice,
  startupResultNotice,
} from "./noticeRules";
import { subscribeCoreEvent } from "./subscription";
import { loadOnEveryConnection } from "@velkora/web-core/api/everyConnection";
import { dismissNotice, showNotice } from "./toaster";
import { checkForUpdate, configuredUpdateBase, updateInfoFrom, type UpdateInfo } from "@velkora/web-core/api/updateCheck";

/** The core connection's state, followed from creation until the caller goes. */
export function useConnectionState(): ConnectionState {
  const [state, setState] = useState<ConnectionState>(() => getCoreRpcClient().getConnectionState());
  useEffect(() => {
    const client = getCoreRpcClient();
    const stop = client.onConnectionStateChange(setState);
    setState(client.getConnectionState());
    return stop;
  }, []);
  return state;
}

export function useStartupStatus(): StartupStatus {
  const [status, setStatus] = useState<StartupStatus>(PENDING_STARTUP);

  // The status is subscribed to once and loaded at mount and at every "connected".
  useEffect(() => {
    let alive = true;
    const subscription = subscribeCoreEvent("startup-status-changed", setStatus, "startup.listen_failed");
    const stopLoading = loadOnEveryConnection(getCoreRpcClient(), () =>
      api.getStartupStatus().then(
        (next) => {
          if (alive) setStatus(next);
        },
        (error: unknown) => {
          if (alive) logger.error("startup.fetch_failed", undefined, error);
        },
      ),
    );
    return () => {
      alive = false;
      stopLoading();
      subscription.end();
    };
  }, []);
  return status;
}

export function useStartupNotice(connection: ConnectionState, status: StartupStatus): void {
  const { t, locale } = useI18n();
  const lastResult = useRef<string | null>(null);

  useEffect(() => {
    const notice = startupNotice(connection.state, status, t, connection.error);
    if (notice === null) dismissNotice(STARTUP_NOTICE_ID);
    else showNotice({ ...notice, id: STARTUP_NOTICE_ID, duration: STAYING });

    const progress = status.plugins.progress;
    if (connection.state === "connected" && status.plugins.state === "complete" && progressCounts(progress)) {
      const key = resultKey(progress);
      if (key !== lastResult.current) {
        lastResult.current = key;
        showNotice(startupResultNotice(progress, t));
      }
    }
  }, [connection.state, connection.error, status, t, locale]);

  useEffect(() => () => dismissNotice(STARTUP_NOTICE_ID), []);
}

export function usePluginImportNotice(): void {
  const { t } = useI18n();
  const last = useRef<PluginImportProgressEvent | null>(null);
  const translate = useRef(t);
  translate.current = t;

  useEffect(() => {
    const subscription = subscribeCoreEvent(
      "plugin-import-progress",
      (event) => {
        if (event?.operation !== "refresh") return;
        last.current = event;
        const notice = importNotice(event.progress, translate.current);
        if (notice !== null) showNotice(notice);
      },
      "pluginImport.listen_failed",
    );
    return () => {
      subscription.end();
      dismissNotice(IMPORT_NOTICE_ID);
    };
  }, []);

  useEffect(() => {
    if (last.current === null) return;
    const notice = importNotice(last.current.progress, t);
    if (notice !== null) showNotice(notice);
  }, [t]);
}

export function useCoreNotifications(): void {
  useEffect(() => {
    const subscriptions = [
      subscribeCoreEvent("notification", (event) => showNotice(notificationNotice(event)), "notifications.listen_failed"),
      subscribeCoreEvent(
        "notification-dismiss",
        (event) => {
          if (typeof event?.id === "string") dismissNotice(event.id);
        },
        "notifications.dismiss_listen_failed",
      ),
    ];
    return () => {
      for (const subscription of subscriptions) subscription.end();
    };
  }, []);
}

export interface CheckOptions {
  openDialogOnUpdate?: boolean;
  showNoUpdateToast?: boolean;
  showErrorToast?: boolean;
  source?: string;
}

export interface UpdateCheckState {
  appVersion: string;
  /** Whether the build names an update-check service; without one nothing is ever asked. */
  configured: boolean;
  hasUpdate: boolean;
  isCheckingUpdate: boolean;
  updateInfo: UpdateInfo | null;
  updateDialogOpen: boolean;
  setUpdateDialogOpen: (open: boolean) => void;
  checkForUpdates: (options?: CheckOptions) => Promise<UpdateInfo | null>;
}

/** The application version from the framework; in Browser mode the page's own build version. */
async function readAppVersion(): Promise<string> {
  if (isInShell()) return String(await invokeShell<string>("app.version"));
  return String(import.meta.env?.VITE_VELKORA_VERSION ?? "");
}

export function useUpdateCheck(
  request: typeof checkForUpdate = checkForUpdate,
  configured: boolean = configuredUpdateBase() !== null,
): UpdateCheckState {
  const { t, locale } = useI18n();
  const [appVersion, setAppVersion] = useState("");
  const [isCheckingUpdate, setChecking] = useState(false);
  const [updateInfo, setUpdateInfo] = useState<UpdateInfo | null>(null);
  const [updateDialogOpen, setUpdateDialogOpen] = useState(false);
  const autoChecked = useRef(false);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    readAppVersion().then(
      (version) => {
        if (alive.current) setAppVersion(version);
      },
      (error: unknown) => logger.error("update.version.load_failed", undefined, error),
    );
    return () => {
      alive.current = false;
    };
  }, []);

  const checkForUpdates = useCallback(
    async (options: CheckOptions = {}): Promise<UpdateInfo | null> => {
      const { openDialogOnUpdate = true, showNoUpdateToast = false, showErrorToast = true, source = "manual" } = options;
      if (appVersion === "" || !configured) return null;
      setChecking(true);
      try {
        const info = updateInfoFrom(await request(appVersion, locale));
        if (!alive.current) return info;
        setUpdateInfo(info);
        if (info !== null) {
          if (info.forceUpdate || openDialogOnUpdate) setUpdateDialogOpen(true);
          return info;
        }
        setUpdateDialogOpen(false);
        if (showNoUpdateToast)
          showNotice({
            type: "info",
            title: t("settings.system.updateNotAvailable"),
            description: t("settings.system.currentVersionLatest"),
          });
        return null;
      } catch (error) {
        logger.error("update.check_failed", { source }, error);
        if (showErrorToast && alive.current)
          showNotice({ type: "error", title: t("settings.system.checkUpdateFailed"), closable: true });
        return null;
      } finally {
        if (alive.current) setChecking(false);
      }
    },
    [appVersion, configured, locale, request, t],
  );

  useEffect(() => {
    if (appVersion === "" || autoChecked.current) return;
    autoChecked.current = true;
    void checkForUpdates({ openDialogOnUpdate: false, showNoUpdateToast: false, showErrorToast: false, source: "startup" });
  }, [appVersion, checkForUpdates]);

  return {
    appVersion,
    configured,
    hasUpdate: updateInfo !== null,
    isCheckingUpdate,
    updateInfo,
    updateDialogOpen,
    setUpdateDialogOpen,
    checkForUpdates,
  };
}
