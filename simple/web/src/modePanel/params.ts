// The rules of the mode settings panel: the cache of parameter values, the dependency rule, the
// grouping into sections, the value texts of the sliders, the colour palette and the limits of a
// multi-colour list.
import type { EffectDto, EffectParamDto, ManifestDependency, MultiColorParamDto } from "../api/types";

import {
  isParamValue as isStorable,
  paramValueKey as cacheKey,
  paramValuesFrom as fillFromParams,
  type ParamValue,
} from "@velkora/web-core/params/values";

export { cacheKey, fillFromParams, isStorable, type ParamValue };
export type ParamCache = ReadonlyMap<string, ParamValue>;

export function mergeCache(cache: ParamCache, fill: ReadonlyMap<string, ParamValue>): Map<string, ParamValue> {
  const out = new Map(cache);
  for (const [key, value] of fill) out.set(key, value);
  return out;
}

/** Every parameter of the effect without an entry gets its default. */
export function withDefaults(cache: ParamCache, effect: EffectDto | undefined): ParamCache {
  if (!effect) return cache;
  let out: Map<string, ParamValue> | null = null;
  for (const param of effect.params) {
    const key = cacheKey(effect.id, param.key);
    if (!cache.has(key) && isStorable(param.default)) {
      out ??= new Map(cache);
      out.set(key, param.default as ParamValue);
    }
  }
  return out ?? cache;
}

/**
 * The cache after a commit the core refused: the entry goes back to what it held before, unless
 * it has been changed again meanwhile.
 */
export function revertCommit(
  cache: ParamCache,
  key: string,
  committed: ParamValue,
  before: { had: boolean; value: ParamValue | undefined },
): ParamCache {
  if (cache.get(key) !== committed) return cache;
  const next = new Map(cache);
  if (before.had) next.set(key, before.value as ParamValue);
  else next.delete(key);
  return next;
}

export function paramValue(cache: ParamCache, effectId: string, param: EffectParamDto): unknown {
  const key = cacheKey(effectId, param.key);
  return cache.has(key) ? cache.get(key) : param.default;
}

/** Two scheduled parameter values: the same key and equal values (arrays element by element). */
export function sameParamValue(a: { key: string; value: unknown }, b: { key: string; value: unknown }): boolean {
  if (a.key !== b.key) return false;
  if (Array.isArray(a.value) && Array.isArray(b.value)) {
    return a.value.length === b.value.length && a.value.every((v, i) => v === (b.value as unknown[])[i]);
  }
  return a.value === b.value;
}

const EPSILON = 2 ** -52;

/** A comparison value as a number: true 1, false and null 0, a text by its reading (blank 0). */
function comparisonNumber(value: unknown): number | null {
  if (typeof value === "number") return Number.isFinite(value) ? value : null;
  if (typeof value === "boolean") return value ? 1 : 0;
  if (value === null) return 0;
  if (typeof value === "string") {
    if (value.trim() === "") return 0;
    const n = Number(value);
    return Number.isNaN(n) ? null : n;
  }
  return null;
}

export interface ParamAvailability {
  visible: boolean;
  disabled: boolean;
}

const SHOWN: ParamAvailability = { visible: true, disabled: false };

function failed(behavior: ManifestDependency["behavior"] | string | undefined): ParamAvailability {
  return behavior === "hide" ? { visible: false, disabled: false } : { visible: true, disabled: true };
}

/** Whether a parameter shows and can be changed, after the value of the parameter it depends on. */
export function dependencyRule(param: EffectParamDto, effect: EffectDto, cache: ParamCache): ParamAvailability {
  const dependency = param.dependency;
  if (!dependency) return SHOWN;
  const behavior = dependency.behavior as string | undefined;
  if (dependency.key === undefined || dependency.key === null) {
    if (behavior === "hide") return { visible: false, disabled: false };
    if (behavior === "disable") return { visible: true, disabled: true };
    return SHOWN;
  }
  const source = effect.params.find((candidate) => candidate.key === dependency.key);
  if (!source) return SHOWN;
  let reference = paramValue(cache, effect.id, source);
  if (typeof reference === "boolean") reference = reference ? 1 : 0;
  if (typeof reference !== "number") return SHOWN;
  let pass = true;
  if (dependency.equals !== undefined) {
    const wanted = comparisonNumber(dependency.equals);
    if (wanted !== null && Math.abs(wanted - reference) > EPSILON) pass = false;
  }
  if (dependency.notEquals !== undefined) {
    const unwanted = comparisonNumber(dependency.notEquals);
    if (unwanted !== null && Math.abs(unwanted - reference) < EPSILON) pass = false;
  }
  return pass ? SHOWN : failed(behavior);
}

export interface ParamSection {
  title: EffectParamDto["group"] | undefined;
  params: { param: EffectParamDto; disabled: boolean }[];
}

/** The visible parameters in sections: a new section wherever the group changes. */
export function paramSections(effect: EffectDto, cache: ParamCache): ParamSection[] {
  const sections: (ParamSection & { group: string })[] = [];
  for (const param of effect.params) {
    const rule = dependencyRule(param, effect, cache);
    if (!rule.visible) continue;
    const group = param.group?.raw ?? "";
    const last = sections[sections.length - 1];
    if (!last || last.group !== group) sections.push({ group, title: param.group, params: [] });
    (sections[sections.length - 1] as ParamSection).params.push({ param, disabled: rule.disabled });
  }
  return sections.map(({ title, params }) => ({ title, params }));
}

export function formatSliderValue(value: number, step: number): string {
  return step < 1 ? value.toFixed(1) : String(Math.round(value));
}

/** A two-thumb value in ascending order; a missing second value takes the first. */
export function orderedRange(values: readonly number[]): [number, number] {
  const low = values[0] ?? 0;
  const high = values[1] ?? low;
  return low <= high ? [low, high] : [high, low];
}

export function formatRangeValue(value: readonly number[], step: number): string {
  const [low, high] = orderedRange(value);
  return `${formatSliderValue(low, step)} - ${formatSliderValue(high, step)}`;
}

// ---- Colours ----

function hslToHex(h: number, s: number, l: number): string {
  const sat = s / 100;
  const light = l / 100;
  const k = (n: number) => (n + h / 30) % 12;
  const a = sat * Math.min(light, 1 - light);
  const f = (n: number) => light - a * Math.max(-1, Math.min(k(n) - 3, Math.min(9 - k(n), 1)));
  const hex = (x: number) => Math.round(x * 255).toString(16).padStart(2, "0");
  return `#${hex(f(0))}${hex(f(8))}${hex(f(4))}`;
}

export interface PaletteSwatch {
  row: number;
  column: number;
  color: string;
}

/** The 61 swatches of the hexagonal palette, row by row from the top. */
export function paletteSwatches(): PaletteSwatch[] {
  const out: PaletteSwatch[] = [];
  for (let row = -4; row <= 4; row += 1) {
    const n = 9 - Math.abs(row);
    for (let c = 0; c < n; c += 1) {
      const column = c - (n - 1) / 2;
      if (row === 0 && column === 0) {
        out.push({ row, column, color: "#ffffff" });
        continue;
      }
      const d = Math.sqrt(column * column + row * row);
      const hue = Math.round((((Math.atan2(row, column) * 180) / Math.PI + 360) % 360));
      const light = Math.round(100 - Math.min(50, (d / 4) * 45));
      out.push({ row, column, color: hslToHex(hue, 100, light) });
    }
  }
  return out;
}

/** The colour of a colour parameter as the control shows it. */
export function normalizeColor(value: unknown): string {
  let text = typeof value === "string" ? value.trim() : "";
  if (text === "") return "#ffffff";
  if (!text.startsWith("#") && !text.includes("(")) text = `#${text}`;
  if (/^#([0-9a-f]{3}|[0-9a-f]{4}|[0-9a-f]{6}|[0-9a-f]{8})$/i.test(text)) return text;
  if (/^(rgb|rgba|hsl|hsla)\(\s*[-0-9.%\s,/]+\)$/i.test(text)) return text;
  return "#ffffff";
}

export const HISTORY_LIMIT = 100;

/** The history with a colour added in front, unless it is already in it. */
export function addToHistory(history: readonly string[], color: string): string[] {
  if (history.includes(color)) return [...history];
  return [color, ...history].slice(0, HISTORY_LIMIT);
}

/** How many history cells fit into a free space. */
export function historyGrid(width: number, height: number): { columns: number; rows: number } {
  return { columns: Math.max(0, Math.floor((width + 6) / 26)), rows: Math.max(0, Math.floor((height + 6) / 26)) };
}

export interface MultiColorLimits {
  min: number;
  max: number | null;
  canAdd: boolean;
  canRemove: boolean;
}

export function multiColorLimits(param: Pick<MultiColorParamDto, "fixedCount" | "minCount" | "maxCount">, count: number, enabled: boolean): MultiColorLimits {
  const min = param.fixedCount ?? param.minCount ?? 0;
  const max = param.fixedCount ?? param.maxCount ?? null;
  return {
    min,
    max,
    canAdd: enabled && (max === null || count < max),
    canRemove: enabled && param.fixedCount === undefined && count > min,
  };
}
