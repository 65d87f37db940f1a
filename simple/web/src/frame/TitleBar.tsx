// The title bar that stands in for the window's own decorations: a drag region behind the items,
// the brand mark, linked control and the all-devices power buttons, the connection dot, the scan
// and advanced-mode buttons, settings and the window buttons. When the labels do not fit, the bar
// turns compact and shows icons only; a hidden copy of the bar with every label measures that.
import { invokeShell } from "@velkora/web-core/api/shell";
import { firstFramePainted } from "@velkora/web-core/api/startupMarks";
import { Link, Minus, Power, PowerOff, Radar, Settings, Square, X, Zap } from "lucide-react";
import { useCallback, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { flushSync } from "react-dom";
import { api } from "../api/api";
import type { ConnectionState } from "../api/client";
import { logger } from "../api/logger";
import type { UpdateInfo } from "../api/types";
import { Tooltip } from "../components/Tooltip";
import { useI18n, type Translate } from "../i18n";
import { usePlatform } from "@velkora/web-core/platform";
import { useConnectionState } from "./useConnectionState";

export interface TitleBarProps {
  hasDevices: boolean;
  linkedControl: boolean;
  onToggleLinkedControl: () => void;
  settingsActive: boolean;
  onOpenSettings: () => void;
  onOpenAdvancedMode: () => void;
  update: UpdateInfo | null;
}

function windowCommand(command: string): Promise<unknown> {
  return invokeShell(command).catch((error: unknown) => {
    logger.error("titlebar.window_command_failed", { command }, error);
    return undefined;
  });
}

async function toggleMaximize(): Promise<void> {
  const maximized = await invokeShell<boolean>("window.is_maximized").catch(() => false);
  await windowCommand(maximized ? "window.unmaximize" : "window.maximize");
}

/** The scan button's label: it fades in as it replaces the other label, not on the first screen. */
function SwapInLabel({ children }: { children: ReactNode }) {
  const [fadesIn] = useState(firstFramePainted);
  return <span className={fadesIn ? "scan-label scan-label-in" : "scan-label"}>{children}</span>;
}

export function connectionTooltip(state: ConnectionState, t: Translate): string {
  if (state.state === "connected") {
    const address = state.url?.replace(/^wss?:\/\//, "") ?? "";
    return address ? `${t("sidebar.connectionConnected")} · ${address}` : t("sidebar.connectionConnected");
  }
  if (state.state === "connecting") return t("sidebar.connectionConnecting");
  return t("sidebar.connectionDisconnected");
}

interface BarButtonProps {
  label: string;
  icon: ReactNode;
  compact: boolean;
  /** In compact mode the label goes; `keepIcon` buttons show their icon in both modes. */
  keepIcon?: boolean;
  active?: boolean;
  disabled?: boolean;
  onClick?: () => void;
  labelNode?: ReactNode;
  name: string;
}

function BarButton({ label, icon, compact, keepIcon = false, active, disabled, onClick, labelNode, name }: BarButtonProps) {
  const showIcon = compact || keepIcon;
  return (
    <button
      type="button"
      className={`titlebar-button${compact ? " icon-only" : ""}${active ? " active" : ""}`}
      aria-label={label}
      aria-pressed={active === undefined ? undefined : active}
      data-titlebar={name}
      disabled={disabled}
      onClick={onClick}
    >
      {showIcon ? icon : null}
      {compact ? null : (labelNode ?? label)}
    </button>
  );
}

interface ItemsProps extends TitleBarProps {
  compact: boolean;
  interactive: boolean;
  connection: ConnectionState;
  scanning: boolean;
  onScan: () => void;
}

function TitleBarItems(props: ItemsProps) {
  const platform = usePlatform();
  const { t } = useI18n();
  const { compact, interactive, connection, scanning } = props;
  // The measuring copy shows every label and no tooltips.
  const tip = (content: string, child: React.ReactElement, options: { delay?: number; onlyCompact?: boolean } = {}) =>
    interactive ? (
      <Tooltip content={content} openDelay={options.delay ?? 150} disabled={options.onlyCompact === true && !compact}>
        {child}
      </Tooltip>
    ) : (
      child
    );
  const settingsTooltip = props.update
    ? t(props.update.forceUpdate ? "sidebar.forceUpdateAvailableTooltip" : "sidebar.updateAvailableTooltip", {
        version: props.update.version,
      })
    : t("nav.settings");
  const setPower = (off: boolean) => {
    api.setAllDevicesPower(off).catch((error: unknown) => {
      logger.error("sidebar.all_devices_power_failed", { off }, error);
    });
  };
  const scanLabel = scanning ? t("home.scanningDevices") : t("home.scanDevices");
  return (
    <>
      {platform.isMacOS ? null : (
        <div className="titlebar-brand" aria-label={t("app.title")} role="img">
          <div className="titlebar-logo" />
        </div>
      )}
      {props.hasDevices ? (
        <div className="titlebar-group">
          {tip(
            t("sidebar.linkedControlTooltip"),
            <BarButton
              name="linked-control"
              label={t("sidebar.linkedControl")}
              icon={<Link size={16} />}
              compact={compact}
              active={props.linkedControl}
              onClick={props.onToggleLinkedControl}
            />,
            { delay: compact ? 150 : 300 },
          )}
          <div className="titlebar-divider" />
          {tip(
            t("sidebar.allDevicesOn"),
            <BarButton
              name="all-on"
              label={t("sidebar.allDevicesOn")}
              icon={<Power size={16} />}
              compact={compact}
              onClick={() => setPower(false)}
            />,
            { onlyCompact: true },
          )}
          {tip(
            t("sidebar.allDevicesOff"),
            <BarButton
              name="all-off"
              label={t("sidebar.allDevicesOff")}
              icon={<PowerOff size={16} />}
              compact={compact}
              onClick={() => setPower(true)}
            />,
            { onlyCompact: true },
          )}
        </div>
      ) : null}
      <div className="titlebar-spacer" />
      <div className="titlebar-group">
        {tip(
          connectionTooltip(connection, t),
          <span className="connection-dot" data-connection-state={connection.state} role="status" aria-label={connectionTooltip(connection, t)} />,
        )}
        {tip(
          scanLabel,
          <BarButton
            name="scan"
            label={scanLabel}
            icon={<Radar size={16} className={scanning ? "spinning" : undefined} />}
            compact={compact}
            keepIcon
            disabled={scanning || connection.state !== "connected"}
            onClick={props.onScan}
            labelNode={
              <SwapInLabel key={scanning ? "scanning" : "scan"}>{scanLabel}</SwapInLabel>
            }
          />,
          { onlyCompact: true },
        )}
        {tip(
          t("advancedMode.button"),
          <BarButton
            name="advanced-mode"
            label={t("advancedMode.button")}
            icon={<Zap size={16} className="advanced-icon" />}
            compact={compact}
            keepIcon
            onClick={props.onOpenAdvancedMode}
          />,
          { onlyCompact: true },
        )}
        <span className="user-badge" aria-hidden="true" />
        {platform.isMacOS ? null : (
          <>
            {tip(
              settingsTooltip,
              <button
                type="button"
                className={`titlebar-button icon-only settings-button${props.settingsActive ? " active" : ""}`}
                aria-label={t("nav.settings")}
                data-titlebar="settings"
                onClick={props.onOpenSettings}
              >
                <Settings size={16} />
                {props.update ? <span className={`update-dot${props.update.forceUpdate ? " forced" : ""}`} /> : null}
              </button>,
              { delay: 250 },
            )}
            <button type="button" className="window-button" aria-label={t("titlebar.minimize")} onClick={() => void windowCommand("window.minimize")}>
              <Minus size={16} />
            </button>
            <button type="button" className="window-button" aria-label={t("titlebar.maximize")} onClick={() => void toggleMaximize()}>
              <Square size={13} />
            </button>
            <button type="button" className="window-button close" aria-label={t("titlebar.close")} onClick={() => void windowCommand("window.close")}>
              <X size={16} />
            </button>
          </>
        )}
      </div>
    </>
  );
}

export function TitleBar(props: TitleBarProps) {
  const { locale } = useI18n();
  const connection = useConnectionState();
  const [scanning, setScanning] = useState(false);
  const [compact, setCompact] = useState(false);
  const visibleRef = useRef<HTMLDivElement>(null);
  const measureRef = useRef<HTMLDivElement>(null);

  const measure = useCallback(() => {
    const visible = visibleRef.current;
    const copy = measureRef.current;
    if (!visible || !copy) return;
    setCompact(Math.ceil(copy.getBoundingClientRect().width) > Math.floor(visible.clientWidth));
  }, []);

  useLayoutEffect(() => {
    if (typeof ResizeObserver === "undefined") {
      measure();
      return;
    }
    // A change of size is answered before the frame is painted, so that a bar whose labels no
    // longer fit (as when they appear on connecting) is never drawn overflowing. The first answer
    // comes after the page's next layout too, before its paint: measured here, the page would be
    // laid out once more at once (at the start, the whole first screen).
    const observer = new ResizeObserver(() => flushSync(measure));
    if (visibleRef.current) observer.observe(visibleRef.current);
    if (measureRef.current) observer.observe(measureRef.current);
    return () => observer.disconnect();
  }, [measure, locale]);

  const scan = () => {
    if (scanning) return;
    setScanning(true);
    api
      .scanDevices()
      .catch((error: unknown) => logger.error("titlebar.scan_devices_failed", {}, error))
      .finally(() => setScanning(false));
  };

  const shared = { ...props, connection, scanning, onScan: scan };
  return (
    <header className="titlebar">
      <div className="titlebar-drag" data-velkora-drag-region="" />
      <div className="titlebar-items" ref={visibleRef}>
        <TitleBarItems {...shared} compact={compact} interactive />
      </div>
      <div className="titlebar-items titlebar-measure" ref={measureRef} aria-hidden="true">
        <TitleBarItems {...shared} compact={false} interactive={false} />
      </div>
    </header>
  );
}
