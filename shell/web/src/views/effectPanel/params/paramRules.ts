// The rules of the parameter controls: when a parameter is hidden or disabled by another one's
// value, how parameters form sections under their group headings, the value texts of the
// controls, and the collapse state of the groups kept in local storage.
import { paramValueKey, type ParamValue } from "@velkora/web-core/params/values";
import { resolveLocalizedText, type EffectDto, type EffectParamDto, type LocalizedText, type ManifestDependency } from "../../../api";

export type ParamValues = ReadonlyMap<string, ParamValue>;

export { paramValueKey, type ParamValue };

export interface Visibility {
  visible: boolean;
  disabled: boolean;
}

const EPSILON = 2 ** -52;
const SHOWN: Visibility = { visible: true, disabled: false };

function failed(behavior: ManifestDependency["behavior"] | string | undefined): Visibility {
  return behavior === "hide" ? { visible: false, disabled: false } : { visible: true, disabled: true };
}

/** Whether a parameter shows, and whether it is disabled, from the dependency it declares. */
export function paramVisibility(effect: EffectDto, dependency: ManifestDependency | undefined, values: ParamValues): Visibility {
  if (dependency === undefined || dependency === null) return SHOWN;
  if (dependency.key === undefined || dependency.key === null) {
    if (dependency.behavior === "hide") return { visible: false, disabled: false };
    if (dependency.behavior === "disable") return { visible: true, disabled: true };
    return SHOWN;
  }
  const target = effect.params.find((param) => param.key === dependency.key);
  if (target === undefined) return SHOWN;
  const raw = values.get(paramValueKey(effect.id, target.key)) ?? target.default;
  let value: number;
  if (typeof raw === "boolean") value = raw ? 1 : 0;
  else if (typeof raw === "number") value = raw;
  else return SHOWN;
  const numeric = (expected: unknown) => (typeof expected === "boolean" ? (expected ? 1 : 0) : Number(expected));
  let holds = true;
  if (dependency.equals !== undefined && !(Math.abs(value - numeric(dependency.equals)) <= EPSILON)) holds = false;
  if (dependency.notEquals !== undefined && Math.abs(value - numeric(dependency.notEquals)) < EPSILON) holds = false;
  return holds ? SHOWN : failed(dependency.behavior);
}

export interface ParamItem {
  param: EffectParamDto;
  value: unknown;
  disabled: boolean;
}

export interface ParamSection {
  key: string;
  group?: LocalizedText;
  items: ParamItem[];
}

/** The visible parameters of the effect in runs of one group each, in declared order. */
export function paramSections(effect: EffectDto, values: ParamValues): ParamSection[] {
  const sections: ParamSection[] = [];
  let lastRaw: string | null = null;
  for (const param of effect.params) {
    const visibility = paramVisibility(effect, param.dependency, values);
    if (!visibility.visible) continue;
    const raw = param.group?.raw ?? "";
    const item: ParamItem = {
      param,
      value: values.get(paramValueKey(effect.id, param.key)) ?? param.default,
      disabled: visibility.disabled,
    };
    const last = sections.at(-1);
    if (last !== undefined && raw === lastRaw) {
      last.items.push(item);
      continue;
    }
    const section: ParamSection = { key: `${raw === "" ? "ungrouped" : raw}-${sections.length}`, items: [item] };
    if (param.group !== undefined && raw !== "") section.group = param.group;
    sections.push(section);
    lastRaw = raw;
  }
  return sections;
}

export const groupHeading = (group: LocalizedText, locale: string) => resolveLocalizedText(group, locale);

const number = (value: number, decimals: boolean) => (decimals ? value.toFixed(1) : String(Math.round(value)));

/** The value text of a slider: one decimal for a step below 1, else a whole number. */
export function sliderText(value: number, step: number): string {
  return number(value, step < 1);
}

export function rangeText(value: readonly [number, number], step: number): string {
  return `${number(value[0], step < 1)} - ${number(value[1], step < 1)}`;
}

export function optionCountText(count: number): string {
  return `${count} option${count > 1 ? "s" : ""}`;
}

// ---- Group collapse state ----

export const COLLAPSE_KEY = "velkora:param-group-collapsed";
export type CollapseMap = Record<string, boolean>;

export const collapseKey = (effectId: string, raw: string) => `${effectId}::${raw}`;

export function readCollapseMap(): CollapseMap {
  try {
    const text = localStorage.getItem(COLLAPSE_KEY);
    if (text === null) return {};
    const value: unknown = JSON.parse(text);
    if (value === null || typeof value !== "object" || Array.isArray(value)) return {};
    const map: CollapseMap = {};
    for (const [key, flag] of Object.entries(value as Record<string, unknown>)) if (typeof flag === "boolean") map[key] = flag;
    return map;
  } catch {
    return {};
  }
}

export function storeCollapseMap(map: CollapseMap): void {
  try {
    localStorage.setItem(COLLAPSE_KEY, JSON.stringify(map));
  } catch {
    // the state lasts for this page only
  }
}

/** The map without any entry of the effect's groups. */
export function withoutEffectGroups(map: CollapseMap, effectId: string): CollapseMap {
  const prefix = `${effectId}::`;
  const next: CollapseMap = {};
  for (const [key, flag] of Object.entries(map)) if (!key.startsWith(prefix)) next[key] = flag;
  return next;
}

// ---- Colour lists ----

export interface ColorListLimits {
  fixedCount?: number | undefined;
  minCount?: number | undefined;
  maxCount?: number | undefined;
}

export function colorListRules(count: number, limits: ColorListLimits, disabled: boolean) {
  const min = limits.fixedCount ?? limits.minCount ?? 0;
  const max = limits.fixedCount ?? limits.maxCount;
  return {
    canAdd: !disabled && (max === undefined || count < max),
    canRemove: !disabled && limits.fixedCount === undefined && count > min,
  };
}
