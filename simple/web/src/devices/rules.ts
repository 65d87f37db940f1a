// What the device views derive from the core's device records: names, labels, the scope fitted to
// the device list, the state shown at a scope, which effect a card names, and the flips on offer.
import type { DeviceDto, EffectDto, OutputDto, Scope, SegmentDto } from "../api/types";

export const DEVICE_TYPES = [
  "Motherboard", "Dram", "Gpu", "Cooler", "LedStrip", "Keyboard", "Mouse", "MouseMat",
  "Headset", "HeadsetStand", "Gamepad", "Light", "Speaker", "Virtual", "Storage", "Case",
  "Microphone", "Accessory", "Keypad", "Laptop", "Monitor", "Unknown",
] as const;

const knownTypes: ReadonlySet<string> = new Set(DEVICE_TYPES);

/** The message key of a device type; names outside the known ones read as unknown. */
export function deviceTypeKey(type: unknown): string {
  return typeof type === "string" && knownTypes.has(type) ? `device.type.${type}` : "device.type.Unknown";
}

/** A plugin text in a locale: the locale's, else English, else the first given, else the raw text. */
export { resolveLocalizedText as localized } from "@velkora/web-core/api/localizedText";

const SUMMARY_MEMBERS = ["summary", "name", "title", "description"] as const;

/** The short form of a device description, which may be plain text or a JSON object. */
export function descriptionSummary(description: string | null | undefined): string {
  const text = (description ?? "").trim();
  if (text === "") return "";
  if (text.startsWith("{") || text.startsWith("[")) {
    try {
      const parsed: unknown = JSON.parse(text);
      if (parsed !== null && typeof parsed === "object" && !Array.isArray(parsed)) {
        const record = parsed as Record<string, unknown>;
        for (const member of SUMMARY_MEMBERS) {
          const value = record[member];
          if (typeof value === "string" && value.trim() !== "") return value.trim();
        }
      }
    } catch {
      // not JSON: the text itself
    }
  }
  return text;
}

type Named = Pick<DeviceDto, "name" | "model" | "description" | "id">;

export function deviceDisplayName(device: Named): string {
  for (const text of [device.name, device.model, descriptionSummary(device.description), device.id]) {
    if (typeof text === "string" && text !== "") return text;
  }
  return "";
}

/** The serial number as shown, or null when it is empty or merely repeats the port. */
export function serialLine(device: Pick<DeviceDto, "serial_id" | "port">, locale: string): string | null {
  const serial = device.serial_id ?? "";
  if (serial === "" || serial === device.port) return null;
  try {
    return serial.toLocaleUpperCase(locale);
  } catch {
    return serial.toUpperCase();
  }
}

export type DeviceIconKind =
  | "chip" | "bolt" | "keyboard" | "mouse" | "headphones" | "gamepad" | "speaker" | "disk"
  | "microphone" | "box" | "monitor" | "component";

const ICONS: Record<string, DeviceIconKind> = {
  Motherboard: "chip", Dram: "chip", Gpu: "chip", Cooler: "chip",
  LedStrip: "bolt", Light: "bolt",
  Keyboard: "keyboard", Keypad: "keyboard",
  Mouse: "mouse", MouseMat: "mouse",
  Headset: "headphones", HeadsetStand: "headphones",
  Gamepad: "gamepad", Speaker: "speaker", Storage: "disk", Microphone: "microphone", Case: "box",
  Laptop: "monitor", Monitor: "monitor",
};

export function deviceIconKind(type: unknown): DeviceIconKind {
  return typeof type === "string" && Object.prototype.hasOwnProperty.call(ICONS, type) ? (ICONS[type] as DeviceIconKind) : "component";
}

/** A scope with only its defined members, as it is sent and compared. */
export function cleanScope(scope: Scope): Scope {
  const out: Scope = { port: scope.port };
  if (scope.outputId !== undefined) out.outputId = scope.outputId;
  if (scope.segmentId !== undefined) out.segmentId = scope.segmentId;
  return out;
}

export function sameScope(a: Scope | null | undefined, b: Scope | null | undefined): boolean {
  if (!a || !b) return !a && !b;
  return a.port === b.port && a.outputId === b.outputId && a.segmentId === b.segmentId;
}

/**
 * The wanted scope fitted to the device list: a single-output device is addressed as the device,
 * a single-segment linear output as the output, and a part that is gone falls back to its parent.
 * A scope whose device is not in the list is returned unchanged.
 */
export function normalizeScope(scope: Scope, devices: readonly DeviceDto[]): Scope {
  const device = devices.find((candidate) => candidate.port === scope.port);
  if (!device) return scope;
  const port = device.port;
  if (scope.outputId === undefined) return { port };
  let output = device.outputs.find((candidate) => candidate.id === scope.outputId);
  let segmentId = scope.segmentId;
  if (!output) {
    if (device.outputs.length !== 1) return { port };
    output = device.outputs[0] as OutputDto;
    segmentId = undefined;
  }
  if (segmentId !== undefined) {
    const singleLinear = output.output_type === "Linear" && output.segments.length === 1;
    if (singleLinear || !output.segments.some((segment) => segment.id === segmentId)) segmentId = undefined;
  }
  if (device.outputs.length === 1 && segmentId === undefined) return { port };
  return segmentId === undefined ? { port, outputId: output.id } : { port, outputId: output.id, segmentId };
}

export type ScopeKind = "device" | "output" | "segment";

export interface ScopeState {
  kind: ScopeKind;
  node: Pick<DeviceDto, "mode" | "brightness" | "power">;
  output?: OutputDto;
  segment?: SegmentDto;
}

/** The node of the device that a scope addresses, falling back to the device. */
export function scopeState(device: DeviceDto, scope: Scope): ScopeState {
  const output = scope.outputId === undefined ? undefined : device.outputs.find((o) => o.id === scope.outputId);
  if (output && scope.segmentId !== undefined) {
    const segment = output.segments.find((s) => s.id === scope.segmentId);
    if (segment) return { kind: "segment", node: segment, output, segment };
  }
  if (output) return { kind: "output", node: output, output };
  return { kind: "device", node: device };
}

/** Whether the control scope follows its parent's effect rather than one of its own. */
export function isInheriting(state: ScopeState, linkedControl: boolean): boolean {
  if (linkedControl || state.kind === "device") return false;
  const mode = state.node.mode;
  return !mode?.selected_effect_id && !!mode?.effective_effect_id;
}

/** The effect that a device card names: the device's, else that of the first part that is on. */
export function badgeEffectId(device: DeviceDto): string | null {
  if (!device.power?.effective_is_off && device.mode?.effective_effect_id) return device.mode.effective_effect_id;
  for (const output of device.outputs) {
    if (!output.power?.effective_is_off && output.mode?.effective_effect_id) return output.mode.effective_effect_id;
  }
  for (const output of device.outputs) {
    for (const segment of output.segments) {
      if (!segment.power?.effective_is_off && segment.mode?.effective_effect_id) return segment.mode.effective_effect_id;
    }
  }
  return null;
}

export interface FlipAxes {
  horizontal: boolean;
  vertical: boolean;
}

const lineOrMatrix = (type: string) => type === "Matrix" || type === "Linear";

function outputAxes(output: OutputDto): FlipAxes {
  const types = [output.output_type, ...output.segments.map((segment) => segment.segment_type)];
  return { horizontal: types.some(lineOrMatrix), vertical: types.includes("Matrix") };
}

/** The flips a scope offers. */
export function flipAxes(device: DeviceDto, scope: Scope): FlipAxes {
  const state = scopeState(device, scope);
  if (state.kind === "segment" && state.segment) {
    const type = state.segment.segment_type;
    return { horizontal: lineOrMatrix(type), vertical: type === "Matrix" };
  }
  if (state.kind === "output" && state.output) return outputAxes(state.output);
  const all = device.outputs.map(outputAxes);
  return { horizontal: all.some((a) => a.horizontal), vertical: all.some((a) => a.vertical) };
}

/** The effects in the order of the mode list: favourites first, then the rest, each in catalogue order. */
export function orderedModes(effects: readonly EffectDto[], favorites: readonly string[]): EffectDto[] {
  const set = new Set(favorites);
  return [...effects.filter((effect) => set.has(effect.id)), ...effects.filter((effect) => !set.has(effect.id))];
}

/** Whether a device should have its LED counts set before anything else: editable and without segments. */
export function needsLedCounts(device: DeviceDto): boolean {
  return device.outputs.some((o) => o.capabilities?.editable) && device.outputs.every((o) => o.segments.length === 0);
}
