// @vitest-environment happy-dom
import { afterEach, describe, expect, test } from "vitest";
import type { EffectDto, EffectParamDto, ManifestDependency } from "../../../api";
import { addToColorHistory, COLOR_HISTORY_KEY, colorTextHex, normalizeColorText, readColorHistory } from "./colorText";
import { colorListRules, optionCountText, paramSections, paramVisibility, rangeText, sliderText, type ParamValue } from "./paramRules";

const text = (raw: string) => ({ raw, byLocale: {} });

describe("colour texts", () => {
  test.each([
    ["#abc", "#AABBCC"],
    ["#abcd", "#AABBCC"],
    ["#a1b2c3", "#A1B2C3"],
    ["#a1b2c380", "#A1B2C3"],
    ["a1b2c3", "#A1B2C3"],
    ["  #ff0000  ", "#FF0000"],
    ["rgb(300, -4, 10)", "#FF000A"],
    ["rgba(1, 2, 3, 0.5)", "#010203"],
    ["hsl(120, 50%, 50%)", "#40BF40"],
    ["hsla(120, 50%, 50%, 0.3)", "#40BF40"],
    ["hsb(120, 50%, 50%)", "#408040"],
    ["hsba(120, 50%, 50%, 0.2)", "#408040"],
    ["", "#FFFFFF"],
    ["not a colour", "#FFFFFF"],
    ["red", "#FFFFFF"],
    ["#12", "#FFFFFF"],
    ["rgb(", "#FFFFFF"],
  ])("%j reads as %s", (input, hex) => {
    expect(colorTextHex(input)).toBe(hex);
  });

  test("normalisation", () => {
    expect([normalizeColorText(" "), normalizeColorText("abc"), normalizeColorText("rgb(1,2,3)")]).toEqual([
      "#ffffff",
      "#abc",
      "rgb(1,2,3)",
    ]);
  });
});

describe("colour history", () => {
  afterEach(() => localStorage.clear());

  test("A, B, A keeps A, B; an eighth colour pushes the oldest out", () => {
    addToColorHistory("#AA0000");
    addToColorHistory("#00BB00");
    expect(addToColorHistory("#AA0000")).toEqual(["#aa0000", "#00bb00"]);
    expect(readColorHistory()).toEqual(["#aa0000", "#00bb00"]);
    for (let i = 1; i <= 6; i += 1) addToColorHistory(`#00000${i}`);
    const list = readColorHistory();
    expect(list).toHaveLength(7);
    expect(list[0]).toBe("#000006");
    expect(list).not.toContain("#00bb00");
  });

  test.each([["not json"], ['{"a":1}'], ["42"]])("an unreadable store (%s) counts as empty", (stored) => {
    localStorage.setItem(COLOR_HISTORY_KEY, stored);
    expect(readColorHistory()).toEqual([]);
  });
});

function effectWith(params: EffectParamDto[]): EffectDto {
  return { id: "fx", name: text("Fx"), icon: null, params };
}
const slider = (key: string, dependency?: ManifestDependency, group?: string): EffectParamDto => {
  const param: EffectParamDto = { type: "slider", key, label: text(key), min: 0, max: 10, step: 1, default: 0 };
  if (dependency) param.dependency = dependency;
  if (group) param.group = text(group);
  return param;
};
const toggle: EffectParamDto = { type: "toggle", key: "on", label: text("on"), default: false };
const colour: EffectParamDto = { type: "color", key: "tint", label: text("tint"), default: "#fff" };

describe("visibility", () => {
  const effect = effectWith([slider("level"), toggle, colour]);
  const values = (entries: [string, ParamValue][]) => new Map(entries.map(([key, value]) => [`fx:${key}`, value]));
  test.each<[string, ManifestDependency | undefined, [string, ParamValue][], { visible: boolean; disabled: boolean }]>([
    ["no dependency", undefined, [], { visible: true, disabled: false }],
    ["no key, hide", { behavior: "hide" }, [], { visible: false, disabled: false }],
    ["no key, disable", { behavior: "disable" }, [], { visible: true, disabled: true }],
    ["no key, no behaviour", {}, [], { visible: true, disabled: false }],
    ["slider at its default 0, equals 1, hide", { key: "level", equals: 1, behavior: "hide" }, [], { visible: false, disabled: false }],
    ["slider committed at 1", { key: "level", equals: 1, behavior: "hide" }, [["level", 1]], { visible: true, disabled: false }],
    ["slider at 0, disable", { key: "level", equals: 1, behavior: "disable" }, [], { visible: true, disabled: true }],
    ["no behaviour disables", { key: "level", equals: 1 }, [], { visible: true, disabled: true }],
    ["toggle on counts as 1", { key: "on", equals: 1, behavior: "hide" }, [["on", true]], { visible: true, disabled: false }],
    ["toggle off", { key: "on", equals: 1, behavior: "hide" }, [["on", false]], { visible: false, disabled: false }],
    ["notEquals holds", { key: "level", notEquals: 0, behavior: "hide" }, [["level", 2]], { visible: true, disabled: false }],
    ["notEquals fails", { key: "level", notEquals: 2, behavior: "hide" }, [["level", 2]], { visible: false, disabled: false }],
    ["unknown key", { key: "missing", equals: 1, behavior: "hide" }, [], { visible: true, disabled: false }],
    ["string value", { key: "tint", equals: 1, behavior: "hide" }, [], { visible: true, disabled: false }],
  ])("%s", (_name, dependency, entries, want) => {
    expect(paramVisibility(effect, dependency, values(entries))).toEqual(want);
  });
});

describe("sections and texts", () => {
  test("runs of one group form a section each; hidden parameters are left out", () => {
    const effect = effectWith([
      slider("a"),
      slider("b", undefined, "Look"),
      slider("c", undefined, "Look"),
      slider("d", { behavior: "hide" }, "Look"),
      slider("e", undefined, "Motion"),
      slider("f", undefined, "Look"),
    ]);
    const sections = paramSections(effect, new Map());
    expect(sections.map((section) => [section.key, section.items.map((item) => item.param.key)])).toEqual([
      ["ungrouped-0", ["a"]],
      ["Look-1", ["b", "c"]],
      ["Motion-2", ["e"]],
      ["Look-3", ["f"]],
    ]);
  });

  test.each([
    [sliderText(2.5, 0.5), "2.5"],
    [sliderText(2.6, 1), "3"],
    [rangeText([0.2, 0.8], 0.1), "0.2 - 0.8"],
    [optionCountText(1), "1 option"],
    [optionCountText(2), "2 options"],
  ])("value text %s", (got, want) => expect(got).toBe(want));

  test.each([
    [3, { fixedCount: 3 }, { canAdd: false, canRemove: false }],
    [2, { minCount: 2, maxCount: 4 }, { canAdd: true, canRemove: false }],
    [4, { minCount: 2, maxCount: 4 }, { canAdd: false, canRemove: true }],
    [0, {}, { canAdd: true, canRemove: false }],
  ])("a colour list of %i with %o", (count, limits, want) => {
    expect(colorListRules(count, limits, false)).toEqual(want);
  });
});
