// The root view: the page kind (home, device detail, settings) with its transitions, linked control,
// the toasts that extensions raise through the core, and the dialogs over the pages.
import { useCallback, useEffect, useRef, useState } from "react";
import { flushSync } from "react-dom";
import { api } from "./api/api";
import { coreClient } from "./api/client";
import { logger } from "./api/logger";
import { listenOnEveryConnection, loadOnEveryConnection } from "@velkora/web-core/api/everyConnection";
import { isInShell } from "@velkora/web-core/api/shell";
import { PlatformProvider } from "@velkora/web-core/platform";
import type { DeviceDto } from "./api/types";
import { DeviceView } from "./devices/DevicePage";
import { useDeviceStore, useEffectCatalogue } from "./devices/deviceStore";
import { AdvancedModeDialog } from "./frame/AdvancedModeDialog";
import { UpdateDialog, WindowCloseDialog, readFrameworkVersion, useUpdates } from "./frame/dialogs";
import { TitleBar } from "./frame/TitleBar";
import { toaster, type ToastType } from "./frame/toaster";
import { SettingsPage } from "./settings/SettingsPage";

export { deviceTypeKey } from "./devices/rules";

export type PageKind = "home" | "device-detail" | "settings";

const TRANSITION_MS = 350;
const STAYING_DURATION_MS = 1_000_000_000;

interface NotificationData {
  type?: unknown;
  id?: unknown;
  title?: unknown;
  description?: unknown;
  level?: unknown;
}

const text = (value: unknown): string | undefined => (typeof value === "string" ? value : undefined);

/** The toast a core "notification" event shows. */
export function toastOfNotification(data: NotificationData): Parameters<typeof toaster.create>[0] {
  const title = text(data.title) ?? "";
  const description = text(data.description);
  const base = description === undefined ? { title } : { title, description };
  const id = text(data.id);
  if (data.type === "persistent" && id !== undefined && id !== "") {
    return { ...base, type: "loading", id, duration: STAYING_DURATION_MS };
  }
  const level = data.level;
  const type: ToastType = level === "error" || level === "warning" || level === "success" ? level : "info";
  return { ...base, type };
}

/** The order of a page, for the direction of its transition. */
export function pageOrder(kind: PageKind, devices: readonly DeviceDto[], selectedPort: string | null): number {
  if (kind === "home") return 0;
  if (kind === "settings") return 9_999;
  const index = devices.findIndex((device) => device.port === selectedPort);
  return index < 0 ? 1 : 1 + index;
}

function useNotificationToasts(): void {
  useEffect(() => {
    const onNotification = (data: NotificationData) => {
      if (data && typeof data === "object") toaster.create(toastOfNotification(data));
    };
    const onDismiss = (data: { id?: unknown }) => {
      const id = text(data?.id);
      if (id !== undefined) toaster.dismiss(id);
    };
    const client = coreClient();
    // Registered again at the next connection when registering failed, so that a core reached
    // late still raises its toasts.
    const followed = [
      listenOnEveryConnection(client, "notification", onNotification, (error: unknown) =>
        logger.error("notifications.listen_failed", {}, error),
      ),
      listenOnEveryConnection(client, "notification-dismiss", onDismiss, (error: unknown) =>
        logger.error("notifications.dismiss_listen_failed", {}, error),
      ),
    ];
    return () => {
      for (const subscription of followed) subscription.end();
    };
  }, []);
}

/** The linked-control flag as the core holds it, read on every connection (the first included). */
function useLinkedControlFlag(setLinkedControl: (enabled: boolean) => void): void {
  useEffect(() => {
    let live = true;
    const stop = loadOnEveryConnection(coreClient(), () =>
      api.getLinkedControl().then(
        (enabled) => {
          if (live) setLinkedControl(enabled === true);
        },
        (error: unknown) => logger.error("linkedControl.load_failed", {}, error),
      ),
    );
    return () => {
      live = false;
      stop();
    };
  }, [setLinkedControl]);
}

/**
 * Runs a move between the device grid and a device page so that the card's picture travels into
 * the hero picture (the two share one transition name per port), where the browser can animate it.
 */
function withPictureTransition(change: () => void): void {
  const start = (document as Document & { startViewTransition?: (run: () => void) => unknown }).startViewTransition;
  const reduced = typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;
  if (typeof start !== "function" || reduced) {
    change();
    return;
  }
  try {
    start.call(document, () => flushSync(change));
  } catch {
    change();
  }
}

export function RootView() {
  const store = useDeviceStore();
  const { devices, selected } = store;
  const effects = useEffectCatalogue();
  const updates = useUpdates();
  const [kind, setKind] = useState<PageKind>("home");
  const [linkedControl, setLinkedControl] = useState(false);
  const [advancedOpen, setAdvancedOpen] = useState(false);
  // The page on screen and its animation: the old page leaves before the new one enters.
  const [shown, setShown] = useState<{ kind: PageKind; animation: string }>({ kind: "home", animation: "" });
  const order = useRef(0);
  const scrollRef = useRef<HTMLDivElement>(null);

  useNotificationToasts();
  useLinkedControlFlag(setLinkedControl);

  useEffect(() => {
    const block = (event: Event) => event.preventDefault();
    document.addEventListener("contextmenu", block);
    return () => document.removeEventListener("contextmenu", block);
  }, []);

  const selectedPort = selected?.port ?? null;
  const shownKind = useRef<PageKind>("home");
  shownKind.current = shown.kind;
  const knownDevices = useRef(devices);
  knownDevices.current = devices;
  useEffect(() => {
    const next = pageOrder(kind, knownDevices.current, selectedPort);
    const previous = order.current;
    order.current = next;
    // Home and device detail share one container: only a move to or from settings is animated.
    if ((kind === "settings") === (shownKind.current === "settings")) {
      setShown((current) => (current.kind === kind ? current : { kind, animation: "" }));
      return;
    }
    const up = next > previous;
    setShown((current) => ({ ...current, animation: up ? "page-leave-up" : "page-leave-down" }));
    const timer = setTimeout(() => setShown({ kind, animation: up ? "page-enter-up" : "page-enter-down" }), TRANSITION_MS);
    return () => clearTimeout(timer);
  }, [kind, selectedPort]);

  useEffect(() => {
    if (scrollRef.current) scrollRef.current.scrollTop = 0;
  }, [shown.kind, selectedPort]);

  const toggleLinkedControl = useCallback(() => {
    const enabled = !linkedControl;
    setLinkedControl(enabled);
    const source = enabled && selected ? selected : undefined;
    api.setLinkedControl(enabled, source).catch((error: unknown) => {
      logger.error("linkedControl.toggle_failed", { enabled }, error);
      setLinkedControl(!enabled);
    });
  }, [linkedControl, selected]);

  const selectDevice = (port: string) => {
    if (!devices.some((device: DeviceDto) => device.port === port)) return;
    withPictureTransition(() => {
      store.select({ port });
      setKind("device-detail");
    });
  };
  const clearDevice = () => {
    withPictureTransition(() => {
      store.select(null);
      setKind("home");
    });
  };
  const viewScope = kind === "device-detail" ? selected : null;
  const viewKey = viewScope ? `${viewScope.port}\u0000${viewScope.outputId ?? ""}\u0000${viewScope.segmentId ?? ""}` : "grid";

  return (
    <PlatformProvider>
      <TitleBar
        hasDevices={devices.length > 0}
        linkedControl={linkedControl}
        onToggleLinkedControl={toggleLinkedControl}
        settingsActive={kind === "settings"}
        onOpenSettings={() => setKind("settings")}
        onOpenAdvancedMode={() => setAdvancedOpen(true)}
        update={updates.update}
      />
      <main className="page-main" data-page-kind={shown.kind}>
        <div ref={scrollRef} className={`page-scroll ${shown.animation}`}>
          {shown.kind === "settings" ? (
            <div className="settings-column">
              <SettingsPage
                appVersion={updates.appVersion}
                updatesConfigured={updates.configured}
                checking={updates.checking}
                updateVersion={updates.update?.version ?? null}
                onCheckForUpdate={() => void updates.check({ openDialog: true, toastNone: true, toastError: true, source: "manual" })}
                onBack={() => setKind("home")}
                {...(isInShell() ? { frameworkVersion: readFrameworkVersion } : {})}
              />
            </div>
          ) : (
            <DeviceView
              key={viewKey}
              devices={devices}
              effects={effects}
              linkedControl={linkedControl}
              selected={viewScope}
              onSelectDevice={selectDevice}
              onSelectScope={(scope) => store.select(scope)}
              onClearDevice={clearDevice}
              refreshAll={store.refreshAll}
              refreshOne={store.refreshOne}
            />
          )}
        </div>
      </main>
      <AdvancedModeDialog open={advancedOpen} onClose={() => setAdvancedOpen(false)} />
      <WindowCloseDialog />
      <UpdateDialog state={updates} />
    </PlatformProvider>
  );
}
