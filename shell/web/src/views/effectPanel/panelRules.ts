// The rules of the effect panel: what the header shows for a scope, which scope the effect
// settings address, the parameter values under edit, the catalogue's categories and which flips
// a scope offers.
import {
  resolveLocalizedText,
  type BrightnessStateDto,
  type DeviceDto,
  type EffectDto,
  type EffectStateDto,
  type PowerStateDto,
  type Scope,
} from "../../api";
import { deviceDisplayName, outputDisplayName } from "../../devices";

export type ScopeKind = "device" | "output" | "segment";

export interface ScopeDisplayInfo {
  title: string;
  subtitle: string;
  mode: EffectStateDto;
  brightness: BrightnessStateDto;
  power: PowerStateDto;
  kind: ScopeKind;
  redirectedToDevice: boolean;
}

export function scopeDisplayInfo(device: DeviceDto, scope: Scope): ScopeDisplayInfo {
  const deviceName = deviceDisplayName(device);
  const output = scope.outputId === undefined ? undefined : device.outputs.find((entry) => entry.id === scope.outputId);
  const single = device.outputs.length === 1;
  if (output !== undefined && scope.segmentId !== undefined) {
    const segment = output.segments.find((entry) => entry.id === scope.segmentId);
    if (segment !== undefined) {
      const redirected = single && !segment.mode.selected_effect_id;
      return {
        title: segment.name,
        subtitle: redirected ? deviceName : `${deviceName} / ${outputDisplayName(output)}`,
        mode: redirected ? device.mode : segment.mode,
        brightness: redirected ? device.brightness : segment.brightness,
        power: segment.power,
        kind: "segment",
        redirectedToDevice: redirected,
      };
    }
  }
  if (output !== undefined) {
    return {
      title: single ? deviceName : outputDisplayName(output),
      subtitle: single ? outputDisplayName(output) : deviceName,
      mode: output.mode,
      brightness: output.brightness,
      power: output.power,
      kind: "output",
      redirectedToDevice: false,
    };
  }
  return {
    title: deviceName,
    subtitle: device.nickname ? device.model : device.description,
    mode: device.mode,
    brightness: device.brightness,
    power: device.power,
    kind: "device",
    redirectedToDevice: false,
  };
}

/** The scope that effect, brightness, pause, parameter and source requests address. */
export function targetScope(device: DeviceDto, scope: Scope, linkedControl: boolean): Scope {
  if (linkedControl) return { port: device.port };
  if (scopeDisplayInfo(device, scope).redirectedToDevice) return { port: scope.port };
  return scope;
}

export const scopeKeyOf = (scope: Scope) => `${scope.port}|${scope.outputId ?? ""}|${scope.segmentId ?? ""}`;

export { paramValuesFrom } from "@velkora/web-core/params/values";

/** Equal parameter sends: the same key and an equal value (pairs and lists element by element). */
export function sameParamValue(a: { key: string; value: unknown }, b: { key: string; value: unknown }): boolean {
  if (a.key !== b.key) return false;
  if (Array.isArray(a.value) && Array.isArray(b.value))
    return a.value.length === b.value.length && a.value.every((entry, index) => entry === (b.value as unknown[])[index]);
  return a.value === b.value;
}

// ---- Catalogue ----

export const FAVORITES = "__favorites__";
export const OTHER = "Other";

export function effectCategory(effect: EffectDto, locale: string): string {
  const group = resolveLocalizedText(effect.group, locale).trim();
  return group === "" ? OTHER : group;
}

export function categoriesOf(effects: readonly EffectDto[], favorites: ReadonlySet<string>, locale: string): string[] {
  const seen: string[] = [];
  for (const effect of effects) {
    const category = effectCategory(effect, locale);
    if (!seen.includes(category)) seen.push(category);
  }
  return effects.some((effect) => favorites.has(effect.id)) ? [FAVORITES, ...seen] : seen;
}

export function effectsOfCategory(effects: readonly EffectDto[], category: string, favorites: ReadonlySet<string>, locale: string): EffectDto[] {
  if (category === FAVORITES) return effects.filter((effect) => favorites.has(effect.id));
  return effects.filter((effect) => effectCategory(effect, locale) === category);
}

/** The category of the effective effect, else of the first effect, else "Other". */
export function categoryForEffect(effects: readonly EffectDto[], effectId: string | null | undefined, locale: string): string {
  const effect = effects.find((entry) => entry.id === effectId) ?? effects[0];
  return effect === undefined ? OTHER : effectCategory(effect, locale);
}

/** The favourite list after a toggle of `id` (trimmed; an empty id changes nothing). */
export function toggledFavorites(current: readonly string[], id: string): string[] {
  const trimmed = id.trim();
  if (trimmed === "") return [...current];
  return current.includes(trimmed) ? current.filter((entry) => entry !== trimmed) : [...current, trimmed];
}

// ---- Flips ----

export interface FlipAxes {
  horizontal: boolean;
  vertical: boolean;
}

function typeAxes(type: string): FlipAxes {
  return { horizontal: type === "Matrix" || type === "Preset" || type === "Linear", vertical: type === "Matrix" || type === "Preset" };
}

function outputAxes(output: DeviceDto["outputs"][number]): FlipAxes {
  if (output.output_type === "Linear" && output.segments.length > 0) {
    const parts = output.segments.map((segment) => typeAxes(segment.segment_type));
    return { horizontal: parts.some((part) => part.horizontal), vertical: parts.some((part) => part.vertical) };
  }
  return typeAxes(output.output_type);
}

export function flipAxes(device: DeviceDto, scope: Scope): FlipAxes {
  const output = scope.outputId === undefined ? undefined : device.outputs.find((entry) => entry.id === scope.outputId);
  if (output !== undefined) {
    const segment = scope.segmentId === undefined ? undefined : output.segments.find((entry) => entry.id === scope.segmentId);
    return segment !== undefined ? typeAxes(segment.segment_type) : outputAxes(output);
  }
  const parts = device.outputs.map(outputAxes);
  return { horizontal: parts.some((part) => part.horizontal), vertical: parts.some((part) => part.vertical) };
}
