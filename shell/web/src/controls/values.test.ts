import { describe, expect, test } from "vitest";
import { pickedSelectValue, sliderValueFromKit, sliderValueText, type SliderValue } from "./values";

describe("select values", () => {
  test.each<[string[], string | number, string | number | undefined]>([
    [["3"], 2, 3],
    [["3"], "2", "3"],
    [["dxgi"], "gdi", "dxgi"],
    [[], 2, undefined],
  ])("picked %j with current %j → %j", (picked, current, want) => {
    expect(pickedSelectValue(picked, current)).toBe(want);
  });
});

describe("slider values", () => {
  test.each<[number[], boolean, SliderValue]>([
    [[40], false, 40],
    [[], false, 10],
    [[80, 20], true, [20, 80]],
    [[20, 80], true, [20, 80]],
    [[30], true, [30, 30]],
    [[], true, [10, 10]],
  ])("kit %j (range %s) → %j", (values, isRange, want) => {
    expect(sliderValueFromKit(values, 10, isRange)).toEqual(want);
  });

  const percent = (value: SliderValue) => `${String(value)}%`;
  test.each<[SliderValue, string | null | undefined, ((value: SliderValue) => string) | undefined, string | null]>([
    [40, undefined, undefined, "40"],
    [[20, 80], undefined, undefined, "20 - 80"],
    [40, undefined, percent, "40%"],
    [40, "30 FPS", percent, "30 FPS"],
    [40, null, percent, null],
  ])("value %j with text %j → %j", (value, valueText, format, want) => {
    expect(sliderValueText(value, valueText, format)).toBe(want);
  });
});
