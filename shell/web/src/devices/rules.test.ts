import { describe, expect, test } from "vitest";
import type { DeviceRecord, OutputLocksRecord, OutputRecord } from "./records";
import {
  deviceDisplayName,
  deviceLockSummary,
  deviceTypeMessageKey,
  normalizeScope,
  outputDisplayName,
  outputLockSummary,
  segmentLockSummary,
  type Scope,
} from "./rules";

function output(id: string, segments: [string, number][], nickname?: string): OutputRecord {
  return {
    id,
    name: `Output ${id}`,
    ...(nickname === undefined ? {} : { nickname }),
    leds_count: segments.reduce((sum, [, count]) => sum + count, 0),
    segments: segments.map(([segmentId, leds_count]) => ({ id: segmentId, leds_count })),
  };
}

function device(port: string, outputs: OutputRecord[]): DeviceRecord {
  return { port, id: `id-${port}`, name: port, model: "", description: "", device_type: "LedStrip", outputs };
}

function locks(port: string, outputId: string, leds: [number, string][], count = leds.length): OutputLocksRecord {
  return {
    port,
    output_id: outputId,
    locked_led_count: count,
    locked_leds: leds.map(([led_index, owner]) => ({ led_index, owner })),
  };
}

describe("device labels", () => {
  test.each([
    ["Gpu", "device.type.Gpu"],
    ["HeadsetStand", "device.type.HeadsetStand"],
    ["gpu", "device.type.Unknown"],
    ["Toaster", "device.type.Unknown"],
    ["", "device.type.Unknown"],
    [undefined, "device.type.Unknown"],
    ["constructor", "device.type.Unknown"],
  ])("type %j → %s", (type, key) => {
    expect(deviceTypeMessageKey(type)).toBe(key);
  });

  test.each([
    [{ name: "Strip", model: "M", description: "D", id: "i" }, "Strip"],
    [{ name: "", model: "", description: "Desk lamp", id: "i" }, "Desk lamp"],
    [{ name: "", model: "", description: "", id: "hid:1" }, "hid:1"],
  ])("device %o is shown as %s", (record, want) => {
    expect(deviceDisplayName(record)).toBe(want);
  });

  test.each([
    [{ nickname: "Top", name: "Channel 1", id: "c1" }, "Top"],
    [{ nickname: "", name: "Channel 1", id: "c1" }, "Channel 1"],
    [{ name: "", id: "c1" }, "c1"],
  ])("output %o is shown as %s", (record, want) => {
    expect(outputDisplayName(record)).toBe(want);
  });
});

describe("normalizeScope", () => {
  const devices = [
    device("single", [output("o", [["a", 10], ["b", 20]])]),
    device("single-seg", [output("o", [["only", 30]])]),
    device("multi", [output("o1", [["s1", 5], ["s2", 5]]), output("o2", [["t", 8]])]),
    device("empty", []),
  ];
  test.each<[string, Scope, Scope]>([
    ["a device that has gone stays as it was", { port: "gone", outputId: "o", segmentId: "a" }, { port: "gone", outputId: "o", segmentId: "a" }],
    ["a segment without an output is dropped", { port: "multi", segmentId: "s1" }, { port: "multi" }],
    ["the output of a single-output device is the device", { port: "single", outputId: "o" }, { port: "single" }],
    ["a segment of a single-output device stays", { port: "single", outputId: "o", segmentId: "b" }, { port: "single", outputId: "o", segmentId: "b" }],
    ["an unknown output of a single-output device moves to its output", { port: "single", outputId: "x", segmentId: "b" }, { port: "single" }],
    ["the one segment of a single-segment output is the output", { port: "multi", outputId: "o2", segmentId: "t" }, { port: "multi", outputId: "o2" }],
    ["the single segment of a single-output device is the device", { port: "single-seg", outputId: "o", segmentId: "only" }, { port: "single-seg" }],
    ["a segment that no longer exists falls back to its output", { port: "multi", outputId: "o1", segmentId: "gone" }, { port: "multi", outputId: "o1" }],
    ["an output that no longer exists falls back to the device", { port: "multi", outputId: "gone", segmentId: "s1" }, { port: "multi" }],
    ["a device without outputs is addressed as the device", { port: "empty", outputId: "o" }, { port: "empty" }],
    ["a segment of a multi-output device stays", { port: "multi", outputId: "o1", segmentId: "s2" }, { port: "multi", outputId: "o1", segmentId: "s2" }],
  ])("%s", (_name, scope, want) => {
    expect(normalizeScope(scope, devices)).toEqual(want);
  });
});

describe("lock summaries", () => {
  const none = { isFullyLocked: false, isPartiallyLocked: false, lockedCount: 0, owners: [] };

  test("an output without locks, or with a zero count, is the empty summary over its LEDs", () => {
    const out = output("o", [["a", 12]]);
    expect(outputLockSummary("p", out, [])).toEqual({ ...none, totalCount: 12 });
    expect(outputLockSummary("p", out, [locks("p", "o", [[1, "ext"]], 0)])).toEqual({ ...none, totalCount: 12 });
    expect(outputLockSummary("p", output("z", []), [])).toEqual({ ...none, totalCount: 0 });
  });

  test("partial and full output locks; a layout that shrank is fully locked", () => {
    const out = output("o", [["a", 4]]);
    const partial = locks("p", "o", [[0, "ext.a"], [1, "ext.b"], [2, "ext.a"]]);
    expect(outputLockSummary("p", out, [partial])).toEqual({
      isFullyLocked: false, isPartiallyLocked: true, lockedCount: 3, totalCount: 4, owners: ["ext.a", "ext.b"],
    });
    const shrunk = locks("p", "o", [[0, "x"], [1, "x"], [2, "x"], [3, "x"], [4, "x"], [5, "x"]]);
    expect(outputLockSummary("p", out, [shrunk])).toMatchObject({ isFullyLocked: true, isPartiallyLocked: false, lockedCount: 6 });
    // another port's record does not count
    expect(outputLockSummary("q", out, [partial])).toEqual({ ...none, totalCount: 4 });
  });

  test("a segment counts only the locked indexes inside its range, with their owners", () => {
    const out = output("o", [["first", 10], ["second", 20]]);
    const record = locks("p", "o", [[5, "ext.one"], [12, "ext.two"]]);
    expect(segmentLockSummary("p", out, 0, [record])).toEqual({
      isFullyLocked: false, isPartiallyLocked: true, lockedCount: 1, totalCount: 10, owners: ["ext.one"],
    });
    expect(segmentLockSummary("p", out, 1, [record])).toEqual({
      isFullyLocked: false, isPartiallyLocked: true, lockedCount: 1, totalCount: 20, owners: ["ext.two"],
    });
    expect(segmentLockSummary("p", out, 2, [record])).toEqual({ ...none, totalCount: 0 });
    expect(segmentLockSummary("p", out, 1, [])).toEqual({ ...none, totalCount: 20 });
  });

  test("a segment whose every LED is locked is fully locked", () => {
    const out = output("o", [["first", 2], ["second", 2]]);
    const record = locks("p", "o", [[2, "e"], [3, "e"]]);
    expect(segmentLockSummary("p", out, 1, [record])).toMatchObject({ isFullyLocked: true, lockedCount: 2 });
    expect(segmentLockSummary("p", out, 0, [record])).toMatchObject({ isFullyLocked: false, isPartiallyLocked: false, lockedCount: 0 });
  });

  test("device summaries add up the outputs; one full and one free output is partial", () => {
    const dev = device("p", [output("a", [["s", 3]]), output("b", [["s", 5]])]);
    const full = locks("p", "a", [[0, "e1"], [1, "e1"], [2, "e2"]]);
    expect(deviceLockSummary(dev, [full])).toEqual({
      isFullyLocked: false, isPartiallyLocked: true, lockedCount: 3, totalCount: 8, owners: ["e1", "e2"],
    });
    const rest = locks("p", "b", [[0, "e3"], [1, "e1"], [2, "e3"], [3, "e3"], [4, "e3"]]);
    expect(deviceLockSummary(dev, [full, rest])).toEqual({
      isFullyLocked: true, isPartiallyLocked: false, lockedCount: 8, totalCount: 8, owners: ["e1", "e2", "e3"],
    });
    expect(deviceLockSummary(device("p", []), [full])).toEqual({ ...none, totalCount: 0 });
    expect(deviceLockSummary(device("p", [output("z", [])]), [])).toEqual({ ...none, totalCount: 0 });
  });
});
