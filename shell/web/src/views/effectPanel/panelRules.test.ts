import { describe, expect, test } from "vitest";
import type { DeviceDto, EffectDto, Scope } from "../../api";
import { device } from "../../test/devices";
import {
  categoriesOf,
  categoryForEffect,
  FAVORITES,
  flipAxes,
  OTHER,
  paramValuesFrom,
  sameParamValue,
  scopeDisplayInfo,
  targetScope,
  toggledFavorites,
} from "./panelRules";

const single = device({ port: "one", name: "Lamp", outputs: [{ id: "o", segments: [{ id: "a" }, { id: "b", selected: "fx", effect: "fx" }] }] });
const multi = device({
  port: "multi",
  name: "Strip",
  outputs: [{ id: "l", segments: [{ id: "s1" }, { id: "s2" }] }, { id: "r", type: "Matrix" }],
});

describe("target scope", () => {
  test.each<[string, DeviceDto, Scope, boolean, Scope, string, string]>([
    ["device", multi, { port: "multi" }, false, { port: "multi" }, "Strip", ""],
    ["output", multi, { port: "multi", outputId: "l" }, false, { port: "multi", outputId: "l" }, "Output l", "Strip"],
    ["segment", multi, { port: "multi", outputId: "l", segmentId: "s1" }, false, { port: "multi", outputId: "l", segmentId: "s1" }, "Segment s1", "Strip / Output l"],
    ["linked control", multi, { port: "multi", outputId: "l", segmentId: "s1" }, true, { port: "multi" }, "Segment s1", "Strip / Output l"],
    ["segment of a single output without its own effect", single, { port: "one", outputId: "o", segmentId: "a" }, false, { port: "one" }, "Segment a", "Lamp"],
    ["segment of a single output with its own effect", single, { port: "one", outputId: "o", segmentId: "b" }, false, { port: "one", outputId: "o", segmentId: "b" }, "Segment b", "Lamp / Output o"],
    ["missing segment counts as its output", multi, { port: "multi", outputId: "r", segmentId: "x" }, false, { port: "multi", outputId: "r", segmentId: "x" }, "Output r", "Strip"],
    ["output of a single-output device", single, { port: "one", outputId: "o" }, false, { port: "one", outputId: "o" }, "Lamp", "Output o"],
  ])("%s", (_name, dev, scope, linked, want, title, subtitle) => {
    expect(targetScope(dev, scope, linked)).toEqual(want);
    const info = scopeDisplayInfo(dev, scope);
    expect([info.title, info.subtitle]).toEqual([title, subtitle]);
  });

  test("a device with a nickname shows its model as subtitle", () => {
    const named = { ...multi, nickname: "Shelf" };
    expect(scopeDisplayInfo(named, { port: "multi" }).subtitle).toBe("Model multi");
  });
});

describe("flips", () => {
  test.each<[Scope, { horizontal: boolean; vertical: boolean }]>([
    [{ port: "multi" }, { horizontal: true, vertical: true }],
    [{ port: "multi", outputId: "l" }, { horizontal: true, vertical: false }],
    [{ port: "multi", outputId: "r" }, { horizontal: true, vertical: true }],
    [{ port: "multi", outputId: "l", segmentId: "s1" }, { horizontal: true, vertical: false }],
  ])("%o", (scope, want) => expect(flipAxes(multi, scope)).toEqual(want));

  test("a single LED offers no flip", () => {
    expect(flipAxes(device({ port: "p", outputs: [{ id: "o", type: "Single", leds: 1 }] }), { port: "p" })).toEqual({
      horizontal: false,
      vertical: false,
    });
  });
});

describe("parameter values and catalogue", () => {
  test("only numbers, booleans, texts, number pairs and text lists are kept", () => {
    const values = paramValuesFrom("fx", { a: 1, b: true, c: "x", d: [1, 2], e: ["#fff"], f: [], g: [1, 2, 3], h: { x: 1 }, i: null });
    expect([...values.keys()]).toEqual(["fx:a", "fx:b", "fx:c", "fx:d", "fx:e", "fx:f"]);
    expect(paramValuesFrom(null, { a: 1 }).size).toBe(0);
  });

  test("equal parameter sends", () => {
    expect(sameParamValue({ key: "a", value: [1, 2] }, { key: "a", value: [1, 2] })).toBe(true);
    expect(sameParamValue({ key: "a", value: [1, 2] }, { key: "a", value: [1, 3] })).toBe(false);
    expect(sameParamValue({ key: "a", value: 1 }, { key: "b", value: 1 })).toBe(false);
  });

  const fx = (id: string, group?: string): EffectDto => ({
    id,
    name: { raw: id, byLocale: {} },
    icon: null,
    params: [],
    ...(group === undefined ? {} : { group: { raw: group, byLocale: {} } }),
  });

  test("categories in order of first effect, favourites first when one is listed", () => {
    const effects = [fx("a", "Ambient"), fx("b"), fx("c", " Ambient "), fx("d", "Music")];
    expect(categoriesOf(effects, new Set(), "en-US")).toEqual(["Ambient", OTHER, "Music"]);
    expect(categoriesOf(effects, new Set(["gone"]), "en-US")).toEqual(["Ambient", OTHER, "Music"]);
    expect(categoriesOf(effects, new Set(["d"]), "en-US")).toEqual([FAVORITES, "Ambient", OTHER, "Music"]);
    expect(categoriesOf([fx("x"), fx("y")], new Set(), "en-US")).toEqual([OTHER]);
    expect(categoryForEffect(effects, "d", "en-US")).toBe("Music");
    expect(categoryForEffect(effects, "missing", "en-US")).toBe("Ambient");
    expect(categoryForEffect([], null, "en-US")).toBe(OTHER);
  });

  test("favourite toggles", () => {
    expect(toggledFavorites(["a", "b", "a"], " a ")).toEqual(["b"]);
    expect(toggledFavorites(["a"], "c")).toEqual(["a", "c"]);
    expect(toggledFavorites(["a"], "  ")).toEqual(["a"]);
  });
});
