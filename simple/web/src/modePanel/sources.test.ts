import { expect, test } from "vitest";
import type { AudioDeviceInfo } from "../api/types";
import { DEFAULT_OUTPUT_INDEX, fieldNumber, orderedAudioDevices } from "./Sources";

test("audio devices: the default output first, then outputs, then inputs, each by name", () => {
  const devices: AudioDeviceInfo[] = [
    { index: 3, name: "Mic B", kind: "Input" },
    { index: 1, name: "Speakers", kind: "Output" },
    { index: DEFAULT_OUTPUT_INDEX, name: "Default", kind: "Output" },
    { index: 2, name: "Headphones", kind: "Output" },
    { index: 4, name: "Mic A", kind: "Input" },
  ];
  expect(orderedAudioDevices(devices, "en-US").map((d) => d.index)).toEqual([DEFAULT_OUTPUT_INDEX, 2, 1, 4, 3]);
});

test.each([
  ["12", 12],
  ["12.7", 12],
  ["-5", 0],
  ["", 0],
  ["abc", 0],
])("a region field typed as %s holds %s", (text, expected) => {
  expect(fieldNumber(text)).toBe(expected);
});
