// Rules about devices that several views share: type labels, display names, how a device with
// one output and an output with one segment are addressed, fitting a selection to the current
// device list, and summaries of the LED locks that extensions hold.
import type { MessageKey } from "../messages";
import type { DeviceRecord, OutputLocksRecord, OutputRecord } from "./records";

export const deviceTypes = [
  "Motherboard", "Dram", "Gpu", "Cooler", "LedStrip", "Keyboard", "Mouse", "MouseMat",
  "Headset", "HeadsetStand", "Gamepad", "Light", "Speaker", "Virtual", "Storage", "Case",
  "Microphone", "Accessory", "Keypad", "Laptop", "Monitor", "Unknown",
] as const;

export type DeviceType = (typeof deviceTypes)[number];

const deviceTypeSet: ReadonlySet<string> = new Set(deviceTypes);

/** The message key of a device type; anything outside the list is "Unknown". */
export function deviceTypeMessageKey(type: string | null | undefined): MessageKey {
  const known = typeof type === "string" && deviceTypeSet.has(type) ? type : "Unknown";
  return `device.type.${known}` as MessageKey;
}

function firstNonEmpty(...texts: (string | null | undefined)[]): string {
  for (const text of texts) if (typeof text === "string" && text !== "") return text;
  return "";
}

export function deviceDisplayName(
  device: Pick<DeviceRecord, "name" | "model" | "description" | "id">,
): string {
  return firstNonEmpty(device.name, device.model, device.description, device.id);
}

export function outputDisplayName(output: Pick<OutputRecord, "nickname" | "name" | "id">): string {
  return firstNonEmpty(output.nickname, output.name, output.id);
}

/** The one output of a single-output device; undefined for any other device. */
export function singleOutputOf<O>(device: { outputs: readonly O[] }): O | undefined {
  return device.outputs.length === 1 ? device.outputs[0] : undefined;
}

export function isSingleOutputDevice(device: { outputs: readonly unknown[] }): boolean {
  return device.outputs.length === 1;
}

export function isSingleSegmentOutput(output: { segments: readonly unknown[] }): boolean {
  return output.segments.length === 1;
}

export function hasMultipleSegments(output: { segments: readonly unknown[] }): boolean {
  return output.segments.length > 1;
}

/** A selection in the device views: a device, one of its outputs, or one segment of an output. */
export interface Scope {
  port: string;
  outputId?: string;
  segmentId?: string;
}

/**
 * The scope fitted to the device list: a single-output device is addressed as the device, a
 * single-segment output as the output, and an output or segment that is gone falls back to its
 * parent. A scope whose device is not in the list is returned unchanged.
 */
export function normalizeScope(scope: Scope, devices: readonly DeviceRecord[]): Scope {
  const device = devices.find((candidate) => candidate.port === scope.port);
  if (device === undefined) return scope;
  const port = device.port;
  if (scope.outputId === undefined) return { port };

  const single = singleOutputOf(device);
  let output = device.outputs.find((candidate) => candidate.id === scope.outputId);
  let segmentId = scope.segmentId;
  if (output === undefined) {
    if (single === undefined) return { port };
    output = single;
    segmentId = undefined;
  }
  if (segmentId !== undefined) {
    if (isSingleSegmentOutput(output)) segmentId = undefined;
    else if (!output.segments.some((segment) => segment.id === segmentId)) segmentId = undefined;
  }
  if (segmentId !== undefined) return { port, outputId: output.id, segmentId };
  if (single !== undefined) return { port };
  return { port, outputId: output.id };
}

/** The LED-lock state of a device, output or segment. */
export interface LockSummary {
  isFullyLocked: boolean;
  isPartiallyLocked: boolean;
  lockedCount: number;
  totalCount: number;
  /** Owner ids, each once, in the order of first appearance. */
  owners: string[];
}

export function emptyLockSummary(totalCount = 0): LockSummary {
  return { isFullyLocked: false, isPartiallyLocked: false, lockedCount: 0, totalCount, owners: [] };
}

function summary(lockedCount: number, totalCount: number, owners: string[]): LockSummary {
  return {
    isFullyLocked: totalCount > 0 && lockedCount >= totalCount,
    isPartiallyLocked: lockedCount > 0 && lockedCount < totalCount,
    lockedCount,
    totalCount,
    owners,
  };
}

function distinct(values: Iterable<string>): string[] {
  return [...new Set(values)];
}

function locksOf(
  port: string,
  outputId: string,
  locks: readonly OutputLocksRecord[],
): OutputLocksRecord | undefined {
  const record = locks.find((entry) => entry.port === port && entry.output_id === outputId);
  return record !== undefined && record.locked_led_count > 0 ? record : undefined;
}

export function outputLockSummary(
  port: string,
  output: Pick<OutputRecord, "id" | "leds_count">,
  locks: readonly OutputLocksRecord[],
): LockSummary {
  const record = locksOf(port, output.id, locks);
  if (record === undefined) return emptyLockSummary(output.leds_count);
  return summary(
    record.locked_led_count,
    output.leds_count,
    distinct(record.locked_leds.map((lock) => lock.owner)),
  );
}

export function segmentLockSummary(
  port: string,
  output: Pick<OutputRecord, "id" | "segments">,
  segmentIndex: number,
  locks: readonly OutputLocksRecord[],
): LockSummary {
  const segment = output.segments[segmentIndex];
  if (segment === undefined) return emptyLockSummary();
  const record = locksOf(port, output.id, locks);
  if (record === undefined) return emptyLockSummary(segment.leds_count);

  let start = 0;
  for (let index = 0; index < segmentIndex; index += 1)
    start += (output.segments[index] as { leds_count: number }).leds_count;
  const end = start + segment.leds_count;
  const inside = record.locked_leds.filter((lock) => lock.led_index >= start && lock.led_index < end);
  const lockedCount = new Set(inside.map((lock) => lock.led_index)).size;
  return summary(lockedCount, segment.leds_count, distinct(inside.map((lock) => lock.owner)));
}

export function deviceLockSummary(
  device: Pick<DeviceRecord, "port" | "outputs">,
  locks: readonly OutputLocksRecord[],
): LockSummary {
  if (device.outputs.length === 0) return emptyLockSummary();
  const parts = device.outputs.map((output) => outputLockSummary(device.port, output, locks));
  const lockedCount = parts.reduce((sum, part) => sum + part.lockedCount, 0);
  const totalCount = parts.reduce((sum, part) => sum + part.totalCount, 0);
  const allFull = parts.every((part) => part.isFullyLocked);
  return {
    isFullyLocked: allFull && totalCount > 0,
    isPartiallyLocked: lockedCount > 0 && !allFull,
    lockedCount,
    totalCount,
    owners: distinct(parts.flatMap((part) => part.owners)),
  };
}
