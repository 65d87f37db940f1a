// Which capture sources the running effect needs, and how the pickers order and show them.
import { DEFAULT_AUDIO_OUTPUT_INDEX, type AudioDeviceInfo, type DisplayInfo, type EffectDto, type ScreenRegion } from "../../../api";

export const SCREEN_CAPTURE = "screen:capture";
export const AUDIO_CAPTURE = "audio:capture";

export function needsCapture(effects: readonly EffectDto[], effectId: string | null | undefined, permission: string): boolean {
  if (!effectId) return false;
  const effect = effects.find((entry) => entry.id === effectId);
  return effect?.permissions?.includes(permission) === true;
}

export const REGION_KINDS = ["full", "top", "bottom", "left", "right", "custom"] as const;
export type RegionKind = (typeof REGION_KINDS)[number];

export const isDefaultOutput = (device: AudioDeviceInfo) => device.kind === "Output" && device.index === DEFAULT_AUDIO_OUTPUT_INDEX;

/** The default output first, then the other outputs, then every other device; by name within each. */
export function sortedAudioDevices(devices: readonly AudioDeviceInfo[], locale: string): AudioDeviceInfo[] {
  const rank = (device: AudioDeviceInfo) => (isDefaultOutput(device) ? 0 : device.kind === "Output" ? 1 : 2);
  const collator = new Intl.Collator(locale);
  return [...devices].sort((a, b) => rank(a) - rank(b) || collator.compare(a.name, b.name));
}

/** The shown choice: the effective index when it is listed (or nothing is), else the first entry's. */
export function shownIndex(effective: number, indices: readonly number[]): number {
  if (indices.length === 0 || indices.includes(effective)) return effective;
  return indices[0] as number;
}

export const displaySize = (display: Pick<DisplayInfo, "width" | "height">) => `${display.width}x${display.height}`;

export interface RegionFields {
  x: number;
  y: number;
  width: number;
  height: number;
}

export const DEFAULT_REGION_FIELDS: RegionFields = { x: 0, y: 0, width: 100, height: 100 };

const customFields = (region: ScreenRegion | undefined): RegionFields | null =>
  region?.kind === "custom" ? { x: region.x, y: region.y, width: region.width, height: region.height } : null;

/** The fields when the picker opens: the scope's own custom region, else 0, 0, 100, 100. */
export function initialRegionFields(selected: ScreenRegion | undefined): RegionFields {
  return customFields(selected) ?? DEFAULT_REGION_FIELDS;
}

/** The fields after a new state: the effective custom region, else the scope's own, else unchanged. */
export function regionFieldsAfter(current: RegionFields, effective: ScreenRegion | undefined, selected: ScreenRegion | undefined): RegionFields {
  return customFields(effective) ?? customFields(selected) ?? current;
}

/** A typed field: the leading decimal integer (0 when there is none), at least 0. */
export function fieldNumber(text: string): number {
  const parsed = Number.parseInt(text, 10);
  return Number.isFinite(parsed) ? Math.max(0, parsed) : 0;
}

export function regionText(region: ScreenRegion): string | undefined {
  return region.kind === "custom" ? `${region.x},${region.y} ${region.width}x${region.height}` : undefined;
}
