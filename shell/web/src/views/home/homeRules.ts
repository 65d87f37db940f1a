// What a device card shows: the effect in force and the picture of the device.
import {
  Component, Cpu, Gamepad2, HardDrive, Headphones, Keyboard, Mic, Monitor, Mouse, Package, Speaker, Zap,
  type LucideIcon,
} from "lucide-react";
import type { DeviceDto, EffectDto } from "../../api";

/** The effect whose name the card shows: the device's, then an output's, then a segment's; off scopes skipped. */
export function currentEffectId(device: Pick<DeviceDto, "mode" | "power" | "outputs">): string | null {
  if (!device.power.effective_is_off && device.mode.effective_effect_id) return device.mode.effective_effect_id;
  for (const output of device.outputs)
    if (!output.power.effective_is_off && output.mode.effective_effect_id) return output.mode.effective_effect_id;
  for (const output of device.outputs)
    for (const segment of output.segments)
      if (!segment.power.effective_is_off && segment.mode.effective_effect_id) return segment.mode.effective_effect_id;
  return null;
}

/** The effect's name in the locale; `unknown` when the list has no such effect. */
export function effectName(
  id: string | null,
  effects: readonly EffectDto[],
  resolve: (effect: EffectDto) => string,
  unknown: string,
): string | null {
  if (id === null) return null;
  const effect = effects.find((candidate) => candidate.id === id);
  return effect === undefined ? unknown : resolve(effect);
}

export type PictureSource = "remote" | "preset" | "icon";

export const PRESET_PICTURES = [
  "Motherboard", "DRAM", "GPU", "Cooler", "LED", "Keyboard", "mouse", "Headset", "Controller",
  "Speaker", "Virtual", "Storage", "Case", "Microphone", "Accessory", "Laptop", "Unknown",
] as const;
export type PresetPicture = (typeof PRESET_PICTURES)[number];

const TYPE_PICTURES: Record<string, [PresetPicture, string]> = {
  Motherboard: ["Motherboard", "Cpu"],
  Dram: ["DRAM", "Cpu"],
  Gpu: ["GPU", "Cpu"],
  Cooler: ["Cooler", "Cpu"],
  LedStrip: ["LED", "Zap"],
  Light: ["LED", "Zap"],
  Keyboard: ["Keyboard", "Keyboard"],
  Keypad: ["Keyboard", "Keyboard"],
  Mouse: ["mouse", "Mouse"],
  MouseMat: ["mouse", "Mouse"],
  Headset: ["Headset", "Headphones"],
  HeadsetStand: ["Headset", "Headphones"],
  Gamepad: ["Controller", "Gamepad2"],
  Speaker: ["Speaker", "Speaker"],
  Virtual: ["Virtual", "Component"],
  Storage: ["Storage", "HardDrive"],
  Case: ["Case", "Package"],
  Microphone: ["Microphone", "Mic"],
  Accessory: ["Accessory", "Component"],
  Laptop: ["Laptop", "Monitor"],
  Monitor: ["Laptop", "Monitor"],
  Unknown: ["Unknown", "Component"],
};

function entryOf(type: string | null | undefined): [PresetPicture, string] | undefined {
  const key = type === null || type === undefined || type === "" ? "Unknown" : type;
  return Object.prototype.hasOwnProperty.call(TYPE_PICTURES, key) ? TYPE_PICTURES[key] : undefined;
}

/** The preset picture of a device type; a device without a type has the "Unknown" one. */
export function presetPicture(type: string | null | undefined): PresetPicture | null {
  return entryOf(type)?.[0] ?? null;
}

/** The icon name (PascalCase, as the icon set names it) of a device type. */
export function typeIcon(type: string | null | undefined): string {
  return entryOf(type)?.[1] ?? "Component";
}

// The icons of the device types by their names: the home page draws these itself, without the
// table of every named icon, which only views off the first screen need.
const TYPE_ICONS: Readonly<Record<string, LucideIcon>> = {
  Component, Cpu, Gamepad2, HardDrive, Headphones, Keyboard, Mic, Monitor, Mouse, Package, Speaker, Zap,
};

/** The icon of a device type (the one `typeIcon` names). */
export function typeIconComponent(type: string | null | undefined): LucideIcon {
  return TYPE_ICONS[typeIcon(type)] ?? Component;
}

export function remotePicture(url: string | null | undefined): string | null {
  const trimmed = typeof url === "string" ? url.trim() : "";
  return trimmed === "" ? null : trimmed;
}

export function firstPictureSource(remote: string | null, preset: PresetPicture | null): PictureSource {
  if (remote !== null) return "remote";
  return preset !== null ? "preset" : "icon";
}

/** Where a picture falls back to when its image fails to load. */
export function pictureFallback(from: PictureSource, preset: PresetPicture | null): PictureSource {
  if (from === "remote" && preset !== null) return "preset";
  return "icon";
}

export type MorphKind = "prefix" | "suffix" | "replace";

export interface MorphForm {
  extra: string;
  common: string;
}

export interface StatusMorph {
  kind: MorphKind;
  active: MorphForm;
  inactive: MorphForm;
}

/** Splits the active and inactive texts so that only their differing part moves. */
export function statusMorph(active: string, inactive: string): StatusMorph {
  const a = active.toLowerCase();
  const i = inactive.toLowerCase();
  if (i.endsWith(a))
    return {
      kind: "prefix",
      active: { extra: "", common: active },
      inactive: { extra: inactive.slice(0, inactive.length - active.length), common: inactive.slice(inactive.length - active.length) },
    };
  if (a.endsWith(i))
    return {
      kind: "prefix",
      inactive: { extra: "", common: inactive },
      active: { extra: active.slice(0, active.length - inactive.length), common: active.slice(active.length - inactive.length) },
    };
  let end = 0;
  while (end < active.length && end < inactive.length && active[active.length - 1 - end] === inactive[inactive.length - 1 - end])
    end += 1;
  if (end > 0)
    return {
      kind: "prefix",
      active: { extra: active.slice(0, active.length - end), common: active.slice(active.length - end) },
      inactive: { extra: inactive.slice(0, inactive.length - end), common: inactive.slice(inactive.length - end) },
    };
  let start = 0;
  while (start < active.length && start < inactive.length && active[start] === inactive[start]) start += 1;
  if (start > 0)
    return {
      kind: "suffix",
      active: { common: active.slice(0, start), extra: active.slice(start) },
      inactive: { common: inactive.slice(0, start), extra: inactive.slice(start) },
    };
  return { kind: "replace", active: { extra: "", common: active }, inactive: { extra: "", common: inactive } };
}
