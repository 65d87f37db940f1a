import { describe, expect, test } from "vitest";
import type { EffectDto, EffectParamDto } from "../api/types";
import {
  addToHistory,
  cacheKey,
  dependencyRule,
  fillFromParams,
  formatRangeValue,
  formatSliderValue,
  historyGrid,
  mergeCache,
  multiColorLimits,
  normalizeColor,
  paletteSwatches,
  paramSections,
  paramValue,
  revertCommit,
  sameParamValue,
  withDefaults,
  type ParamValue,
} from "./params";

const text = (raw: string) => ({ raw, byLocale: {} });
const toggle = (key: string, value = false): EffectParamDto => ({ key, label: text(key), type: "toggle", default: value });
const slider = (key: string, extra: Partial<EffectParamDto> = {}): EffectParamDto =>
  ({ key, label: text(key), type: "slider", min: 0, max: 10, step: 1, default: 5, ...extra }) as EffectParamDto;
const effect = (params: EffectParamDto[]): EffectDto => ({ id: "fx", name: text("FX"), icon: null, params });
const cacheOf = (entries: Record<string, ParamValue>) => new Map(Object.entries(entries).map(([k, v]) => [cacheKey("fx", k), v]));

describe("the dependency rule", () => {
  const fx = effect([
    toggle("on"),
    slider("mode", { default: 2 }),
    slider("name", { default: "x" as unknown as number }),
    slider("a", { dependency: { key: "on", equals: 1 } }),
    slider("b", { dependency: { key: "on", equals: 1, behavior: "hide" } }),
    slider("c", { dependency: { key: "missing", equals: 1, behavior: "hide" } }),
    slider("d", { dependency: { behavior: "disable" } }),
    slider("e", { dependency: { behavior: "hide" } }),
    slider("f", { dependency: { key: "mode", notEquals: "2" } }),
    slider("g", { dependency: { key: "mode", equals: "two", behavior: "hide" } }),
    slider("h", { dependency: { key: "name", equals: 1, behavior: "hide" } }),
    slider("i", { dependency: { key: "mode", equals: "  " } }),
    slider("j", { dependency: { key: "on", equals: null, behavior: "hide" } }),
  ]);
  const rule = (key: string, cache = cacheOf({})) => dependencyRule(fx.params.find((p) => p.key === key) as EffectParamDto, fx, cache);

  test.each([
    ["a toggle that is off disables", "a", {}, { visible: true, disabled: true }],
    ["the toggle on enables", "a", { on: true }, { visible: true, disabled: false }],
    ["with hide the parameter goes", "b", {}, { visible: false, disabled: false }],
    ["a key that names no parameter never hides", "c", {}, { visible: true, disabled: false }],
    ["no key with disable always disables", "d", { on: true }, { visible: true, disabled: true }],
    ["no key with hide always hides", "e", {}, { visible: false, disabled: false }],
    ["notEquals a numeric text fails at that value", "f", {}, { visible: true, disabled: true }],
    ["notEquals passes at another value", "f", { mode: 3 }, { visible: true, disabled: false }],
    ["a comparison without a numeric reading never fails", "g", {}, { visible: true, disabled: false }],
    ["a reference that is no number or boolean shows", "h", {}, { visible: true, disabled: false }],
    ["a blank comparison text reads 0", "i", { mode: 0 }, { visible: true, disabled: false }],
    ["null reads 0, so it matches a toggle that is off", "j", {}, { visible: true, disabled: false }],
    ["and not one that is on", "j", { on: true }, { visible: false, disabled: false }],
  ] as const)("%s", (_name, key, cache, expected) => {
    expect(rule(key, cacheOf(cache as Record<string, ParamValue>))).toEqual(expected);
  });

  test("sections break where the group changes, and a hidden parameter does not split one", () => {
    const grouped = (key: string, group: string, extra: Partial<EffectParamDto> = {}) => slider(key, { group: text(group), ...extra });
    const fx2 = effect([
      toggle("on"),
      grouped("a1", "A"),
      grouped("hidden", "B", { dependency: { key: "on", equals: 1, behavior: "hide" } }),
      grouped("a2", "A"),
      grouped("b1", "B"),
      grouped("a3", "A"),
    ]);
    const sections = paramSections(fx2, new Map());
    expect(sections.map((s) => [s.title?.raw ?? null, s.params.map((p) => p.param.key)])).toEqual([
      [null, ["on"]],
      ["A", ["a1", "a2"]],
      ["B", ["b1"]],
      ["A", ["a3"]],
    ]);
  });
});

describe("the value cache", () => {
  test("only storable values are filled from the core's parameters", () => {
    const fill = fillFromParams("fx", { n: 1, b: true, s: "#fff", r: [1, 2], list: ["a"], empty: [], three: [1, 2, 3], obj: {}, nil: null });
    expect([...fill.keys()].sort()).toEqual(["fx:b", "fx:empty", "fx:list", "fx:n", "fx:r", "fx:s"]);
    expect(fillFromParams(null, { n: 1 }).size).toBe(0);
  });

  test("merges replace entries, defaults fill only the gaps, the value falls back to the default", () => {
    const fx = effect([slider("speed"), toggle("mirror", true)]);
    let cache = mergeCache(cacheOf({ speed: 1 }), cacheOf({ speed: 3 }));
    cache = withDefaults(cache, fx) as Map<string, ParamValue>;
    expect(cache.get("fx:speed")).toBe(3);
    expect(cache.get("fx:mirror")).toBe(true);
    expect(paramValue(new Map(), "fx", slider("speed"))).toBe(5);
  });

  test("a refused commit puts the entry back unless it changed again", () => {
    const before = cacheOf({ speed: 2 });
    const committed = new Map(before).set("fx:speed", 9);
    expect(revertCommit(committed, "fx:speed", 9, { had: true, value: 2 }).get("fx:speed")).toBe(2);
    const changedAgain = new Map(before).set("fx:speed", 4);
    expect(revertCommit(changedAgain, "fx:speed", 9, { had: true, value: 2 }).get("fx:speed")).toBe(4);
    const fresh = revertCommit(cacheOf({ speed: 9 }), "fx:speed", 9, { had: false, value: undefined });
    expect(fresh.has("fx:speed")).toBe(false);
  });

  test("scheduled values are equal by key and by value, arrays element by element", () => {
    expect(sameParamValue({ key: "a", value: [1, 2] }, { key: "a", value: [1, 2] })).toBe(true);
    expect(sameParamValue({ key: "a", value: [1, 2] }, { key: "a", value: [1, 3] })).toBe(false);
    expect(sameParamValue({ key: "a", value: 1 }, { key: "b", value: 1 })).toBe(false);
    expect(sameParamValue({ key: "a", value: "#FFF" }, { key: "a", value: "#FFF" })).toBe(true);
  });
});

describe("value texts", () => {
  test.each([
    [2.5, 0.5, "2.5"],
    [15, 5, "15"],
    [2.4, 1, "2"],
  ])("slider %s with step %s shows %s", (value, step, expected) => {
    expect(formatSliderValue(value, step)).toBe(expected);
  });

  test("a range is shown low to high with one decimal for small steps", () => {
    expect(formatRangeValue([0.3, 0.8], 0.1)).toBe("0.3 - 0.8");
    expect(formatRangeValue([8, 3], 1)).toBe("3 - 8");
    expect(formatRangeValue([4], 1)).toBe("4 - 4");
  });
});

describe("colours", () => {
  test("the palette has 61 swatches in 9 rows, white in the middle, pure hues on the rim", () => {
    const swatches = paletteSwatches();
    expect(swatches).toHaveLength(61);
    expect([...new Set(swatches.map((s) => s.row))]).toEqual([-4, -3, -2, -1, 0, 1, 2, 3, 4]);
    expect(swatches.filter((s) => s.row === 0)).toHaveLength(9);
    expect(swatches.filter((s) => s.row === -4)).toHaveLength(5);
    expect(swatches.find((s) => s.row === 0 && s.column === 0)?.color).toBe("#ffffff");
    // Distance 4 to the right: hue 0, lightness 55.
    expect(swatches.find((s) => s.row === 0 && s.column === 4)?.color).toBe("#ff1a1a");
    // Distance 4 to the left: hue 180.
    expect(swatches.find((s) => s.row === 0 && s.column === -4)?.color).toBe("#1affff");
    for (const swatch of swatches) expect(swatch.color).toMatch(/^#[0-9a-f]{6}$/);
  });

  test.each([
    ["", "#ffffff"],
    ["  ff0000 ", "#ff0000"],
    ["#ABC", "#ABC"],
    ["rgb(1, 2, 3)", "rgb(1, 2, 3)"],
    ["banana", "#ffffff"],
    [42, "#ffffff"],
  ])("the colour %s reads as %s", (value, expected) => {
    expect(normalizeColor(value)).toBe(expected);
  });

  test("the history keeps each colour once, newest first, at most 100", () => {
    let history: string[] = [];
    for (let i = 0; i < 105; i += 1) history = addToHistory(history, `#${String(i).padStart(6, "0")}`);
    expect(history).toHaveLength(100);
    expect(history[0]).toBe("#000104");
    expect(addToHistory(history, "#000050")).toEqual(history);
    expect(historyGrid(150, 100)).toEqual({ columns: 6, rows: 4 });
  });

  test.each([
    ["fixed count: neither add nor remove", { fixedCount: 3 }, 3, { canAdd: false, canRemove: false }],
    ["at the minimum: no remove", { minCount: 2 }, 2, { canAdd: true, canRemove: false }],
    ["at the maximum: no add", { maxCount: 4 }, 4, { canAdd: false, canRemove: true }],
    ["no limits", {}, 1, { canAdd: true, canRemove: true }],
  ])("multi-colour limits, %s", (_name, param, count, expected) => {
    const limits = multiColorLimits(param, count, true);
    expect({ canAdd: limits.canAdd, canRemove: limits.canRemove }).toEqual(expected);
    expect(multiColorLimits(param, count, false)).toMatchObject({ canAdd: false, canRemove: false });
  });
});
