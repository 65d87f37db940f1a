import { describe, expect, test } from "vitest";
import { DEFAULT_AUDIO_OUTPUT_INDEX, type AudioDeviceInfo, type EffectDto } from "../../../api";
import {
  AUDIO_CAPTURE,
  DEFAULT_REGION_FIELDS,
  fieldNumber,
  initialRegionFields,
  needsCapture,
  regionFieldsAfter,
  regionText,
  SCREEN_CAPTURE,
  shownIndex,
  sortedAudioDevices,
} from "./sourceRules";

describe("capture sources", () => {
  const effect = (id: string, permissions?: string[]): EffectDto => ({
    id,
    name: { raw: id, byLocale: {} },
    icon: null,
    params: [],
    ...(permissions ? { permissions } : {}),
  });
  const effects = [effect("both", [SCREEN_CAPTURE, AUDIO_CAPTURE]), effect("plain")];

  test.each([
    ["both", SCREEN_CAPTURE, true],
    ["both", AUDIO_CAPTURE, true],
    ["plain", SCREEN_CAPTURE, false],
    ["missing", SCREEN_CAPTURE, false],
    [null, AUDIO_CAPTURE, false],
  ])("%s needs %s: %s", (id, permission, want) => {
    expect(needsCapture(effects, id, permission)).toBe(want);
  });

  test("audio devices: default output first, then outputs by name, then inputs by name", () => {
    const list: AudioDeviceInfo[] = [
      { index: 3, name: "Mic B", kind: "Input" },
      { index: 1, name: "Speakers", kind: "Output" },
      { index: DEFAULT_AUDIO_OUTPUT_INDEX, name: "Default", kind: "Output" },
      { index: 2, name: "Headphones", kind: "Output" },
      { index: 4, name: "Mic A", kind: "Input" },
    ];
    expect(sortedAudioDevices(list, "en-US").map((device) => device.name)).toEqual(["Default", "Headphones", "Speakers", "Mic A", "Mic B"]);
  });

  test.each([
    [1, [0, 1], 1],
    [5, [0, 1], 0],
    [5, [], 5],
  ])("effective %i among %o shows %i", (effective, indices, want) => {
    expect(shownIndex(effective, indices)).toBe(want);
  });

  test("region fields", () => {
    const custom = { kind: "custom" as const, x: 1, y: 2, width: 3, height: 4 };
    expect(initialRegionFields({ kind: "full" })).toEqual(DEFAULT_REGION_FIELDS);
    expect(initialRegionFields(custom)).toEqual({ x: 1, y: 2, width: 3, height: 4 });
    expect(regionFieldsAfter(DEFAULT_REGION_FIELDS, { kind: "top" }, { kind: "top" })).toBe(DEFAULT_REGION_FIELDS);
    expect(regionFieldsAfter(DEFAULT_REGION_FIELDS, custom, { kind: "top" })).toEqual({ x: 1, y: 2, width: 3, height: 4 });
    expect([fieldNumber("abc"), fieldNumber("-5"), fieldNumber("12px"), fieldNumber("")]).toEqual([0, 0, 12, 0]);
    expect(regionText(custom)).toBe("1,2 3x4");
    expect(regionText({ kind: "left" })).toBeUndefined();
  });
});
