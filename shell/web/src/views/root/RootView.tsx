import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { api, logger, type WindowCloseBehavior } from "../../api";
import { shellBridge } from "@velkora/web-core/api/shell";
import { WindowCloseDialog } from "../closeDialog";
import { EffectPanel } from "../effectPanel";
import { ExtensionPageView } from "../extensionPage";
import { HomePage } from "../home";
import {
  useConnectionState,
  useCoreNotifications,
  usePluginImportNotice,
  useStartupNotice,
  useStartupStatus,
  useUpdateCheck,
} from "../notices";
import { PluginsPage } from "../plugins";
import { SettingsPage, UpdateDialog } from "../settings";
import { Sidebar } from "../sidebar";
import { AppLayout } from "./AppLayout";
import { PageTransition } from "./PageTransition";
import { resolveWindowClose } from "./closeFlow";
import { PlatformProvider } from "@velkora/web-core/platform";
import { MotionProvider } from "../../controls/motion";
import { useDevices, useEffectsList, useExtensionPageShortcuts, useLedLocks } from "./rootHooks";
import { layoutFor, viewOrder, type ActiveView } from "./rootRules";

/** Runs `read` once on mount and hands its result on unless the view has gone. */
function useMountRead<T>(read: () => Promise<T>, take: (value: T) => void, failure: string): void {
  const latest = useRef({ read, take, failure });
  useEffect(() => {
    let alive = true;
    const { read: load, take: accept, failure: entry } = latest.current;
    load().then(
      (value) => {
        if (alive) accept(value);
      },
      (error: unknown) => {
        if (alive) logger.error(entry, undefined, error);
      },
    );
    return () => {
      alive = false;
    };
  }, []);
}

/** The frame of the interface: navigation, the live state every view shares, and the close flow. */
export function RootView() {
  const [activeView, setActiveView] = useState<ActiveView>({ kind: "home" });
  const [closeOpen, setCloseOpen] = useState(false);
  const [closeBusy, setCloseBusy] = useState(false);
  const [linkedControl, setLinkedControl] = useState(false);
  const [showWatermark, setShowWatermark] = useState(false);

  const { devices, selectedScope, selectScope, refreshDevices, refreshDevice } = useDevices();
  const { effects } = useEffectsList();
  const locks = useLedLocks();
  const shortcuts = useExtensionPageShortcuts();
  const connection = useConnectionState();
  const startup = useStartupStatus();
  useStartupNotice(connection, startup);
  usePluginImportNotice();
  useCoreNotifications();
  const update = useUpdateCheck();

  useMountRead(api.getLinkedControl, setLinkedControl, "linkedControl.load_failed");
  useMountRead(api.getFrontendLaunchOptions, (options) => setShowWatermark(options.showWatermark === true), "launchOptions.load_failed");

  // The web view's own context menu never shows; views open their own.
  useEffect(() => {
    const refuse = (event: MouseEvent) => event.preventDefault();
    document.addEventListener("contextmenu", refuse);
    return () => document.removeEventListener("contextmenu", refuse);
  }, []);

  // The shell asks before the window closes while its close behaviour is "ask".
  useEffect(() => {
    const bridge = shellBridge();
    if (!bridge) return;
    let alive = true;
    let unlisten: (() => unknown) | null = null;
    bridge
      .listen("window-close-requested", () => {
        if (!alive) return;
        setCloseBusy(false);
        setCloseOpen(true);
      })
      .then(
        (remove) => {
          if (alive) unlisten = remove;
          else void remove();
        },
        (error: unknown) => logger.error("windowClose.listen_failed", undefined, error),
      );
    return () => {
      alive = false;
      void unlisten?.();
    };
  }, []);

  // An extension page whose extension was disabled or removed gives way to the plugins page.
  useEffect(() => {
    if (activeView.kind !== "plugin-page" || !shortcuts.hasLoadedShortcuts) return;
    if (!shortcuts.availableShortcuts.some((shortcut) => shortcut.id === activeView.extId))
      setActiveView({ kind: "plugins-overview" });
  }, [activeView, shortcuts.hasLoadedShortcuts, shortcuts.availableShortcuts]);

  const onNavigate = useCallback(
    (port: string) => {
      if (!devices.some((device) => device.port === port)) return;
      selectScope({ port });
      setActiveView({ kind: "device-detail" });
    },
    [devices, selectScope],
  );

  const confirmClose = async (action: WindowCloseBehavior, remember: boolean) => {
    setCloseOpen(false);
    setCloseBusy(true);
    const done = await resolveWindowClose(action, remember);
    setCloseBusy(false);
    if (!done) setCloseOpen(true);
  };

  const selectedDevice = selectedScope === null ? undefined : devices.find((device) => device.port === selectedScope.port);
  const order = viewOrder(activeView, devices, selectedScope, shortcuts.availableShortcuts);
  const previousOrder = useRef(order);
  const direction = useMemo(() => (order > previousOrder.current ? 1 : -1), [order]);
  useEffect(() => {
    previousOrder.current = order;
  }, [order]);

  const extId = activeView.kind === "plugin-page" ? activeView.extId : "";
  const pageKey =
    activeView.kind === "home"
      ? "home"
      : activeView.kind === "device-detail"
        ? `device-detail-${selectedDevice?.id ?? ""}`
        : activeView.kind === "plugin-page"
          ? `plugin-page-${extId}`
          : activeView.kind;
  const layout = layoutFor(activeView.kind);

  let page = null;
  if (activeView.kind === "home") page = <HomePage devices={devices} effects={effects} onNavigate={onNavigate} />;
  else if (activeView.kind === "plugins-overview")
    page = (
      <PluginsPage
        onOpenPluginPage={(id) => setActiveView({ kind: "plugin-page", extId: id })}
        onClosePluginPage={(id) =>
          setActiveView((view) => (view.kind === "plugin-page" && view.extId === id ? { kind: "plugins-overview" } : view))
        }
      />
    );
  else if (activeView.kind === "plugin-page") {
    const shortcut = shortcuts.availableShortcuts.find((entry) => entry.id === activeView.extId);
    if (shortcut) page = <ExtensionPageView shortcut={shortcut} />;
  } else if (activeView.kind === "device-detail" && selectedDevice !== undefined && selectedScope !== null) {
    const port = selectedDevice.port;
    page = (
      <EffectPanel
        key={selectedDevice.id}
        device={selectedDevice}
        scope={selectedScope}
        linkedControl={linkedControl}
        effects={effects}
        onRefresh={() => (linkedControl ? refreshDevices() : refreshDevice(port))}
        onSelectScope={selectScope}
        locks={locks}
      />
    );
  } else if (activeView.kind === "settings")
    page = (
      <SettingsPage
        appVersion={update.appVersion}
        updatesConfigured={update.configured}
        isCheckingUpdate={update.isCheckingUpdate}
        updateVersion={update.updateInfo?.version}
        onCheckUpdate={() => void update.checkForUpdates({ openDialogOnUpdate: true, showNoUpdateToast: true, showErrorToast: true, source: "manual" })}
      />
    );

  return (
    <PlatformProvider>
      <MotionProvider>
      <div className="root-view" data-connection-state={connection.state} data-active-view={activeView.kind}>
        <AppLayout
          sidebar={
            <Sidebar
              activeView={activeView}
              setActiveView={setActiveView}
              devices={devices}
              locks={locks}
              selectedScope={selectedScope}
              selectScope={selectScope}
              linkedControl={linkedControl}
              setLinkedControl={setLinkedControl}
              pinnedShortcuts={shortcuts.pinnedShortcuts}
              unpinnedShortcuts={shortcuts.unpinnedShortcuts}
              shortcutsLoading={shortcuts.loading}
              togglePinned={shortcuts.togglePinned}
              updateAvailable={update.hasUpdate}
              updateVersion={update.updateInfo?.version}
              forceUpdate={update.updateInfo?.forceUpdate === true}
            />
          }
          disableScroll={layout.disableScroll}
          hideScrollbar={layout.hideScrollbar}
          fullBleed={layout.fullBleed}
          pageKey={`${activeView.kind}-${activeView.kind === "plugin-page" ? extId : (selectedDevice?.id ?? "")}`}
          showWatermark={showWatermark}
        >
          <PageTransition
            pageKey={pageKey}
            direction={direction}
            className={`page-slot${activeView.kind === "settings" || activeView.kind === "plugins-overview" ? " no-shrink" : ""}`}
          >
            {page}
          </PageTransition>
        </AppLayout>
        <UpdateDialog open={update.updateDialogOpen} onOpenChange={update.setUpdateDialogOpen} updateInfo={update.updateInfo} />
        <WindowCloseDialog
          open={closeOpen}
          busy={closeBusy}
          onCancel={() => {
            if (!closeBusy) setCloseOpen(false);
          }}
          onConfirm={(action, remember) => void confirmClose(action, remember)}
        />
      </div>
      </MotionProvider>
    </PlatformProvider>
  );
}
