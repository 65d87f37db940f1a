// The device tree's model: scope keys, the per-scope state a row shows, flip capability, the
// filter of devices that extensions control, the tree itself and which branches are open.
import type {
  AvailableControllerDto,
  DeviceDto,
  EffectStateDto,
  OutputDto,
  OutputLocksDto,
  PowerStateDto,
  SegmentDto,
  SegmentType,
} from "../../api";
import {
  deviceDisplayName,
  deviceLockSummary,
  outputDisplayName,
  outputLockSummary,
  segmentLockSummary,
  type LockSummary,
  type Scope,
} from "../../devices";

export type ControlState = "off" | "explicit" | "inherited" | "none";
export type LockState = "full" | "partial" | "none";
export type NodeKind = "device" | "output" | "segment";

export interface FlipCapability {
  horizontal: boolean;
  vertical: boolean;
}

export interface ScopeTreeNode {
  id: string;
  name: string;
  kind: NodeKind;
  port: string;
  deviceType?: string;
  outputId?: string;
  outputName?: string;
  outputNickname?: string;
  segmentId?: string;
  controlState: ControlState;
  lockState: LockState;
  isOff: boolean;
  canFlipHorizontal: boolean;
  canFlipVertical: boolean;
  children?: ScopeTreeNode[];
}

export function scopeKey(scope: Scope): string {
  if (scope.outputId !== undefined && scope.segmentId !== undefined)
    return `seg:${scope.port}:${scope.outputId}:${scope.segmentId}`;
  if (scope.outputId !== undefined) return `out:${scope.port}:${scope.outputId}`;
  return `dev:${scope.port}`;
}

export function deviceKey(port: string): string {
  return `dev:${port}`;
}

export function nodeScope(node: Pick<ScopeTreeNode, "port" | "outputId" | "segmentId">): Scope {
  const scope: Scope = { port: node.port };
  if (node.outputId !== undefined) scope.outputId = node.outputId;
  if (node.segmentId !== undefined) scope.segmentId = node.segmentId;
  return scope;
}

export function controlStateOf(mode: EffectStateDto, power: PowerStateDto): ControlState {
  if (power.effective_is_off) return "off";
  if (mode.effective_effect_id && mode.selected_effect_id) return "explicit";
  if (mode.effective_effect_id) return "inherited";
  return "none";
}

export function lockStateOf(summary: LockSummary | undefined): LockState {
  if (summary?.isFullyLocked) return "full";
  if (summary?.isPartiallyLocked) return "partial";
  return "none";
}

const NO_FLIP: FlipCapability = { horizontal: false, vertical: false };

export function typeFlips(type: SegmentType | string): FlipCapability {
  if (type === "Matrix" || type === "Preset") return { horizontal: true, vertical: true };
  if (type === "Linear") return { horizontal: true, vertical: false };
  return NO_FLIP;
}

function union(parts: FlipCapability[]): FlipCapability {
  return {
    horizontal: parts.some((part) => part.horizontal),
    vertical: parts.some((part) => part.vertical),
  };
}

export function outputFlips(output: Pick<OutputDto, "output_type"> & { segments: readonly Pick<SegmentDto, "segment_type">[] }): FlipCapability {
  if (output.output_type === "Linear" && output.segments.length > 0)
    return union(output.segments.map((segment) => typeFlips(segment.segment_type)));
  return typeFlips(output.output_type);
}

export function deviceFlips(device: Pick<DeviceDto, "outputs">): FlipCapability {
  const only = device.outputs.length === 1 ? device.outputs[0] : undefined;
  if (only !== undefined) return outputFlips(only);
  return union(device.outputs.map(outputFlips));
}

export interface ControlledFilterResult {
  devices: DeviceDto[];
  lockedCount: number;
}

/** The devices the tree shows, and how many fully locked devices exist (or were left out). */
export function filterControlled(
  devices: readonly DeviceDto[],
  locks: readonly OutputLocksDto[],
  showControlled: boolean,
): ControlledFilterResult {
  if (locks.length === 0) return { devices: [...devices], lockedCount: 0 };
  if (showControlled) {
    const lockedCount = devices.filter((device) => deviceLockSummary(device, locks).isFullyLocked).length;
    return { devices: [...devices], lockedCount };
  }
  const kept: DeviceDto[] = [];
  let lockedCount = 0;
  for (const device of devices) {
    if (deviceLockSummary(device, locks).isFullyLocked) {
      lockedCount += 1;
      continue;
    }
    let changed = false;
    const outputs: OutputDto[] = [];
    for (const output of device.outputs) {
      if (outputLockSummary(device.port, output, locks).isFullyLocked) {
        changed = true;
        continue;
      }
      if (output.segments.length === 0) {
        outputs.push(output);
        continue;
      }
      const segments = output.segments.filter(
        (_segment, index) => !segmentLockSummary(device.port, output, index, locks).isFullyLocked,
      );
      if (segments.length === output.segments.length) outputs.push(output);
      else {
        changed = true;
        outputs.push({ ...output, segments });
      }
    }
    if (outputs.length === 0 && device.outputs.length > 0) continue;
    kept.push(changed ? { ...device, outputs } : device);
  }
  return { devices: kept, lockedCount };
}

/** Lock states of every scope, taken from the unfiltered list. */
function lockStates(devices: readonly DeviceDto[], locks: readonly OutputLocksDto[]): Map<string, LockState> {
  const states = new Map<string, LockState>();
  for (const device of devices) {
    states.set(deviceKey(device.port), lockStateOf(deviceLockSummary(device, locks)));
    for (const output of device.outputs) {
      states.set(scopeKey({ port: device.port, outputId: output.id }), lockStateOf(outputLockSummary(device.port, output, locks)));
      output.segments.forEach((segment, index) => {
        states.set(
          scopeKey({ port: device.port, outputId: output.id, segmentId: segment.id }),
          lockStateOf(segmentLockSummary(device.port, output, index, locks)),
        );
      });
    }
  }
  return states;
}

function segmentNodes(port: string, output: OutputDto, locked: Map<string, LockState>): ScopeTreeNode[] | undefined {
  if (output.segments.length <= 1) return undefined;
  return output.segments.map((segment) => {
    const id = scopeKey({ port, outputId: output.id, segmentId: segment.id });
    const flips = typeFlips(segment.segment_type);
    return {
      id,
      name: segment.name,
      kind: "segment",
      port,
      outputId: output.id,
      segmentId: segment.id,
      controlState: controlStateOf(segment.mode, segment.power),
      lockState: locked.get(id) ?? "none",
      isOff: segment.power.effective_is_off,
      canFlipHorizontal: flips.horizontal,
      canFlipVertical: flips.vertical,
    };
  });
}

function withChildren(node: ScopeTreeNode, children: ScopeTreeNode[] | undefined): ScopeTreeNode {
  if (children !== undefined) node.children = children;
  return node;
}

/**
 * The tree of the filtered devices; `allDevices` is the list as the core reports it, from which
 * the lock states are taken.
 */
export function buildScopeTree(
  shown: readonly DeviceDto[],
  allDevices: readonly DeviceDto[],
  locks: readonly OutputLocksDto[],
): ScopeTreeNode[] {
  const locked = lockStates(allDevices, locks);
  return shown.map((device) => {
    const id = deviceKey(device.port);
    const flips = deviceFlips(device);
    const base: ScopeTreeNode = {
      id,
      name: deviceDisplayName(device),
      kind: "device",
      port: device.port,
      deviceType: device.device_type,
      controlState: controlStateOf(device.mode, device.power),
      lockState: locked.get(id) ?? "none",
      isOff: device.power.effective_is_off,
      canFlipHorizontal: flips.horizontal,
      canFlipVertical: flips.vertical,
    };
    const only = device.outputs.length === 1 ? device.outputs[0] : undefined;
    if (only !== undefined) return withChildren(base, segmentNodes(device.port, only, locked));
    return withChildren(
      base,
      device.outputs.map((output) => {
        const outputId = scopeKey({ port: device.port, outputId: output.id });
        const outFlips = outputFlips(output);
        const node: ScopeTreeNode = {
          id: outputId,
          name: outputDisplayName(output),
          kind: "output",
          port: device.port,
          deviceType: device.device_type,
          outputId: output.id,
          outputName: output.name,
          controlState: controlStateOf(output.mode, output.power),
          lockState: locked.get(outputId) ?? "none",
          isOff: output.power.effective_is_off,
          canFlipHorizontal: outFlips.horizontal,
          canFlipVertical: outFlips.vertical,
        };
        if (output.nickname !== undefined) node.outputNickname = output.nickname;
        return withChildren(node, segmentNodes(device.port, output, locked));
      }),
    );
  });
}

/** The keys of the open branches. */
export function openBranches(
  viewKind: string,
  selected: Scope | null,
  collapsedDevices: readonly string[],
  collapsedOutputs: readonly string[],
): string[] {
  if (viewKind !== "device-detail" || selected === null) return [];
  const open: string[] = [];
  const device = deviceKey(selected.port);
  if (!(selected.outputId === undefined && collapsedDevices.includes(device))) open.push(device);
  if (selected.outputId !== undefined) {
    const output = scopeKey({ port: selected.port, outputId: selected.outputId });
    if (!(selected.segmentId === undefined && collapsedOutputs.includes(output))) open.push(output);
  }
  return open;
}

export interface DeviceRowInfo {
  name: string;
  model: string;
  nickname?: string;
  hasEditableOutputs: boolean;
  activeControllerId: string;
  controllerSelectionMode: "auto" | "manual";
  availableControllers: AvailableControllerDto[];
}

export function deviceRowInfo(devices: readonly DeviceDto[]): Map<string, DeviceRowInfo> {
  const map = new Map<string, DeviceRowInfo>();
  for (const device of devices) {
    const info: DeviceRowInfo = {
      name: deviceDisplayName(device),
      model: device.model,
      hasEditableOutputs: device.outputs.some((output) => output.capabilities?.editable === true),
      activeControllerId: device.active_controller_id,
      controllerSelectionMode: device.controller_selection_mode,
      availableControllers: device.available_controllers ?? [],
    };
    if (device.nickname !== undefined) info.nickname = device.nickname;
    map.set(device.port, info);
  }
  return map;
}

export function fallbackRowInfo(node: Pick<ScopeTreeNode, "name">): DeviceRowInfo {
  return {
    name: node.name,
    model: node.name,
    hasEditableOutputs: false,
    activeControllerId: "",
    controllerSelectionMode: "auto",
    availableControllers: [],
  };
}

/** The checked value of the controller choice: the manual pick while it is still offered, else "auto". */
export function checkedController(info: DeviceRowInfo): string {
  if (
    info.controllerSelectionMode === "manual" &&
    info.availableControllers.some((controller) => controller.id === info.activeControllerId)
  )
    return info.activeControllerId;
  return "auto";
}

/** The colour variable of a row's icon. */
export function stateColor(node: Pick<ScopeTreeNode, "lockState" | "controlState">): string {
  if (node.lockState === "full") return "var(--color-yellow)";
  switch (node.controlState) {
    case "explicit":
      return "var(--success-color)";
    case "inherited":
      return "var(--color-blue)";
    default:
      return "var(--color-gray)";
  }
}

/** Left indent of a row by its depth (0 for the devices). */
export function rowIndent(depth: number): number {
  return depth <= 0 ? 0 : depth === 1 ? 8 : 20;
}

/** The nickname to send: trimmed, null when empty. */
export function nicknameToSend(text: string): string | null {
  const trimmed = text.trim();
  return trimmed === "" ? null : trimmed;
}
