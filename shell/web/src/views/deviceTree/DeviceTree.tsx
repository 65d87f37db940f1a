import {
  ChevronRight,
  Eye,
  EyeOff,
  Link,
  PlugZap,
  Power,
  PowerOff,
  Unlink,
  Zap,
} from "lucide-react";
import { Suspense, useEffect, useMemo, useState, type PointerEvent } from "react";
import { api, logger, scopeParams, useI18n, type DeviceDto, type OutputLocksDto } from "../../api";
import {
  ActiveHighlight,
  AnimatePresence,
  branchMotion,
  hintMotion,
  HintTooltip,
  iconSwapMotion,
  listLayout,
  m,
  treeRowMotion,
  useReducedMotionPreference,
  WakeOnUse,
} from "../../controls";
import { deviceTypeMessageKey, type Scope } from "../../devices";
import { afterFirstPaint } from "@velkora/web-core/api/startupMarks";
import { lazyView } from "@velkora/web-core/lazyView";
import { showError } from "../notices";
import type { RenameDialogProps } from "./RenameDialog";
import {
  buildScopeTree,
  deviceRowInfo,
  fallbackRowInfo,
  filterControlled,
  nodeScope,
  openBranches,
  rowIndent,
  scopeKey,
  stateColor,
  type DeviceRowInfo,
  type ScopeTreeNode,
} from "./scopeTree";

// The LED editor and the rename dialog come from chunks of their own, asked for when they first
// open; the row menus from one asked for as the tree is first drawn (a row's menu is drawn from
// its first context-menu request on).
const LedEditDialog = lazyView(() => import("../ledEdit").then((views) => views.LedEditDialog));
const RenameDialog = lazyView(() => import("./RenameDialog").then((views) => views.RenameDialog));
const RowMenu = lazyView(() => import("./RowMenu").then((views) => views.RowMenu));

export interface PointerGlow {
  onPointerMove: (event: PointerEvent<HTMLElement>) => void;
  onPointerLeave: (event: PointerEvent<HTMLElement>) => void;
}

export interface DeviceTreeProps {
  viewKind: string;
  devices: readonly DeviceDto[];
  locks: readonly OutputLocksDto[];
  selectedScope: Scope | null;
  linkedControl: boolean;
  onLinkedControlChange: (enabled: boolean) => void;
  onSelectScope: (scope: Scope) => void;
  glow: PointerGlow;
  /** Opens the LED editor of a device; without it the tree opens its own Edit LEDs dialog. */
  onEditLeds?: (port: string, deviceName: string) => void;
}

type RenameTarget = Omit<RenameDialogProps, "open" | "onOpenChange">;

function scopeFields(node: ScopeTreeNode): Record<string, unknown> {
  return { ...scopeParams(nodeScope(node)) };
}

function toggled(list: readonly string[], key: string): string[] {
  return list.includes(key) ? list.filter((entry) => entry !== key) : [...list, key];
}

/** The tree of devices, outputs and segments in the sidebar, with its toolbar and row menus. */
export function DeviceTree(props: DeviceTreeProps) {
  const { viewKind, devices, locks, selectedScope, linkedControl, onLinkedControlChange, onSelectScope, glow, onEditLeds } = props;
  const { t } = useI18n();
  const [collapsedDevices, setCollapsedDevices] = useState<string[]>([]);
  const [collapsedOutputs, setCollapsedOutputs] = useState<string[]>([]);
  const [showControlled, setShowControlled] = useState(false);
  const [rename, setRename] = useState<RenameTarget | null>(null);
  const [ledEdit, setLedEdit] = useState<{ port: string; deviceName: string } | null>(null);

  const filtered = useMemo(() => filterControlled(devices, locks, showControlled), [devices, locks, showControlled]);
  const tree = useMemo(() => buildScopeTree(filtered.devices, devices, locks), [filtered.devices, devices, locks]);
  const infos = useMemo(() => deviceRowInfo(devices), [devices]);
  const open = useMemo(
    () => new Set(openBranches(viewKind, selectedScope, collapsedDevices, collapsedOutputs)),
    [viewKind, selectedScope, collapsedDevices, collapsedOutputs],
  );
  const selectedKey = viewKind === "device-detail" && selectedScope !== null ? scopeKey(selectedScope) : null;

  useEffect(() => {
    if (filtered.lockedCount === 0 && showControlled) setShowControlled(false);
  }, [filtered.lockedCount, showControlled]);

  useEffect(() => afterFirstPaint(() => void RowMenu.preload()), []);

  const toggleLinked = () => {
    const previous = linkedControl;
    const next = !previous;
    onLinkedControlChange(next);
    api.setLinkedControl(next, next && selectedScope !== null ? selectedScope : undefined).catch((error: unknown) => {
      logger.error("sidebar.linked_control_failed", { enabled: next }, error);
      onLinkedControlChange(previous);
    });
  };

  const setAllPower = (off: boolean) => {
    api.setAllDevicesPower(off).catch((error: unknown) => logger.error("sidebar.all_devices_power_failed", { off }, error));
  };

  const clickRow = (node: ScopeTreeNode) => {
    const hasChildren = node.children !== undefined;
    if (node.id === selectedKey && hasChildren && node.kind === "device") {
      setCollapsedDevices((list) => toggled(list, node.id));
      return;
    }
    if (node.id === selectedKey && hasChildren && node.kind === "output") {
      setCollapsedOutputs((list) => toggled(list, node.id));
      return;
    }
    if (hasChildren && node.kind === "device") setCollapsedDevices((list) => list.filter((key) => key !== node.id));
    if (hasChildren && node.kind === "output") setCollapsedOutputs((list) => list.filter((key) => key !== node.id));
    onSelectScope(nodeScope(node));
  };

  const menuAction = (node: ScopeTreeNode, info: DeviceRowInfo, value: string) => {
    switch (value) {
      case "rename-device":
        if (node.kind === "output")
          setRename({
            kind: "output",
            port: node.port,
            outputId: node.outputId ?? "",
            outputName: node.outputName ?? "",
            nickname: node.outputNickname,
          });
        else
          setRename({ kind: "device", port: node.port, deviceName: info.name, deviceModel: info.model, nickname: info.nickname });
        return;
      case "power-toggle": {
        const off = !node.isOff;
        api
          .setScopePower({ ...nodeScope(node), off })
          .catch((error: unknown) => logger.error("scope.power.toggle_failed", { ...scopeFields(node), off }, error));
        return;
      }
      case "flip-horizontal":
      case "flip-vertical": {
        const axis = value === "flip-horizontal" ? "horizontal" : "vertical";
        if (axis === "horizontal" ? !node.canFlipHorizontal : !node.canFlipVertical) return;
        api.flipScopeLayout({ ...nodeScope(node), axis }).catch((error: unknown) => {
          logger.error("scope.layout.flip_failed", { ...scopeFields(node), axis }, error);
          showError(t("sidebar.layoutFlipFailed"), t("sidebar.layoutFlipFailedDesc"));
        });
        return;
      }
      case "led-edit":
        if (onEditLeds) onEditLeds(node.port, info.name);
        else setLedEdit({ port: node.port, deviceName: info.name });
        return;
    }
  };

  const chooseController = (port: string, value: string) => {
    const controllerId = value === "auto" ? null : value;
    api.setDeviceController({ port, controllerId }).catch((error: unknown) => {
      logger.error("device.controller.switch_failed", { port, controllerId }, error);
      showError(t("sidebar.controllerSwitchFailed"), t("sidebar.controllerSwitchFailedDesc"));
    });
  };

  const reduced = useReducedMotionPreference();
  const rowMotion = treeRowMotion(reduced);
  const childrenMotion = branchMotion(reduced);
  const iconMotion = iconSwapMotion(reduced);
  const renderRow = (node: ScopeTreeNode, depth: number) => {
    const info = infos.get(node.port) ?? fallbackRowInfo(node);
    const isBranch = node.children !== undefined;
    const isOpen = open.has(node.id);
    const active = node.id === selectedKey;
    const color = stateColor(node);
    const leaf = !isBranch && node.kind !== "device";
    const row = (
      <div
        role="treeitem"
        tabIndex={0}
        aria-selected={active}
        aria-expanded={isBranch ? isOpen : undefined}
        data-scope-key={node.id}
        data-kind={node.kind}
        data-lock-state={node.lockState}
        data-control-state={node.controlState}
        className={`tree-row sidebar-entry${active ? " is-active" : ""}${leaf ? " is-leaf" : ""}`}
        style={{ paddingLeft: 15 + rowIndent(depth) }}
        onClick={() => clickRow(node)}
        onKeyDown={(event) => {
          if (event.key === "Enter" || event.key === " ") {
            event.preventDefault();
            clickRow(node);
          }
        }}
        {...glow}
      >
        {active ? <ActiveHighlight /> : null}
        <span className="tree-row-icon" style={{ color }}>
          {node.kind === "device" ? (
            <AnimatePresence mode="popLayout" initial={false}>
              <m.span className="tree-icon-swap" key={linkedControl ? "link" : "zap"} {...iconMotion}>
                {linkedControl ? <Link size={18} /> : <Zap size={18} />}
              </m.span>
            </AnimatePresence>
          ) : node.kind === "output" ? (
            <PlugZap size={16} />
          ) : (
            <span className="tree-dot" style={{ background: color }} />
          )}
        </span>
        <span className="tree-row-text">
          <span className="tree-row-name">{node.name}</span>
          {node.kind === "device" ? (
            <HintTooltip content={node.port} positioning={{ placement: "top" }} openDelay={400}>
              <span className="tree-row-type">{t(deviceTypeMessageKey(node.deviceType))}</span>
            </HintTooltip>
          ) : null}
        </span>
        {isBranch ? <ChevronRight size={14} className={`tree-chevron${isOpen ? " is-open" : ""}`} /> : null}
      </div>
    );
    return (
      <m.li key={node.id} className="tree-item" role="none" layout={listLayout(reduced)} {...rowMotion}>
        <WakeOnUse
          on={["contextmenu"]}
          ready={RowMenu.preload}
          render={(woken) => (
            <Suspense fallback={woken}>
              <RowMenu
                node={node}
                info={info}
                onAction={(value) => menuAction(node, info, value)}
                onController={(value) => chooseController(node.port, value)}
              >
                {woken}
              </RowMenu>
            </Suspense>
          )}
        >
          {row}
        </WakeOnUse>
        <AnimatePresence initial={false}>
          {isBranch && isOpen && node.children && node.children.length > 0 ? (
            <m.ul key="children" role="group" className="tree-children" {...childrenMotion}>
              <AnimatePresence initial={false}>{node.children.map((child) => renderRow(child, depth + 1))}</AnimatePresence>
            </m.ul>
          ) : null}
        </AnimatePresence>
      </m.li>
    );
  };

  return (
    <div className="device-tree">
      {devices.length > 0 ? (
        <div className="tree-toolbar">
          <HintTooltip content={t("sidebar.linkedControlTooltip")} positioning={{ placement: "top" }} openDelay={300}>
            <button
              type="button"
              className={`tree-tool tree-linked${linkedControl ? " is-active" : ""}`}
              aria-pressed={linkedControl}
              onClick={toggleLinked}
            >
              {linkedControl ? <Link size={14} /> : <Unlink size={14} />}
              <span>{t("sidebar.linkedControl")}</span>
            </button>
          </HintTooltip>
          <HintTooltip content={t("sidebar.allDevicesOn")} positioning={{ placement: "top" }} openDelay={300}>
            <button type="button" className="tree-tool tree-icon-tool" aria-label={t("sidebar.allDevicesOn")} onClick={() => setAllPower(false)}>
              <Power size={14} />
            </button>
          </HintTooltip>
          <HintTooltip content={t("sidebar.allDevicesOff")} positioning={{ placement: "top" }} openDelay={300}>
            <button type="button" className="tree-tool tree-icon-tool" aria-label={t("sidebar.allDevicesOff")} onClick={() => setAllPower(true)}>
              <PowerOff size={14} />
            </button>
          </HintTooltip>
        </div>
      ) : null}
      <AnimatePresence initial={false}>
      {filtered.lockedCount > 0 ? (
        <m.button
          key="controlled-hint"
          {...hintMotion(reduced)}
          type="button"
          className="tree-controlled-hint"
          aria-pressed={showControlled}
          onClick={() => setShowControlled((flag) => !flag)}
        >
          {showControlled ? <Eye size={14} /> : <EyeOff size={14} />}
          <span>
            {t(showControlled ? "sidebar.hideLockedDevices" : "sidebar.showLockedDevices", { count: filtered.lockedCount })}
          </span>
        </m.button>
      ) : null}
      </AnimatePresence>
      <ul role="tree" className="tree-list">
        <AnimatePresence initial={false}>{tree.map((node) => renderRow(node, 0))}</AnimatePresence>
      </ul>
      {rename !== null ? (
        <Suspense fallback={null}>
          <RenameDialog
            open
            onOpenChange={(isOpen) => {
              if (!isOpen) setRename(null);
            }}
            {...rename}
            nickname={
              rename.kind === "device"
                ? infos.get(rename.port)?.nickname
                : devices.find((device) => device.port === rename.port)?.outputs.find((output) => output.id === rename.outputId)
                    ?.nickname
            }
          />
        </Suspense>
      ) : null}
      {ledEdit !== null ? (
        <Suspense fallback={null}>
          <LedEditDialog
            open
            onOpenChange={(isOpen) => {
              if (!isOpen) setLedEdit(null);
            }}
            port={ledEdit.port}
            deviceName={ledEdit.deviceName}
          />
        </Suspense>
      ) : null}
    </div>
  );
}
