import { describe, expect, test } from "vitest";
import type { DeviceDto, OutputDto, SegmentDto } from "../api/types";
import { replaceDevice, selectionAfterList } from "./deviceStore";
import {
  badgeEffectId,
  descriptionSummary,
  deviceDisplayName,
  deviceIconKind,
  deviceTypeKey,
  flipAxes,
  isInheriting,
  localized,
  needsLedCounts,
  normalizeScope,
  orderedModes,
  scopeState,
  serialLine,
} from "./rules";

const state = (effect: string | null = null, off = false, selected: string | null = effect) => ({
  mode: { selected_effect_id: selected, effective_effect_id: effect, effective_is_paused: false, effective_params: {} },
  brightness: { effective_value: 100, is_following: false },
  power: { effective_is_off: off },
});

const segment = (id: string, type = "Linear", extra: Partial<SegmentDto> = {}) =>
  ({ id, name: id, segment_type: type, leds_count: 10, ...state(), ...extra }) as SegmentDto;

const output = (id: string, segments: SegmentDto[] = [], extra: Partial<OutputDto> = {}) =>
  ({
    id,
    name: id,
    output_type: "Linear",
    leds_count: 10,
    capabilities: { editable: false, min_total_leds: 0, max_total_leds: 100, allowed_total_leds: [] },
    segments,
    ...state(),
    ...extra,
  }) as OutputDto;

const device = (port: string, outputs: OutputDto[], extra: Partial<DeviceDto> = {}) =>
  ({ port, id: port, name: "", model: "", description: "", serial_id: "", device_type: "LedStrip", outputs, ...state(), ...extra }) as DeviceDto;

describe("scope normalisation", () => {
  const devices = [
    device("one", [output("o", [segment("s1"), segment("s2")])]),
    device("single-linear", [output("a", [segment("only")]), output("b")]),
    device("matrix", [output("m", [segment("only", "Matrix")], { output_type: "Matrix" }), output("n")]),
    device("lonely", [output("x")]),
  ];
  test.each([
    ["an unknown port stays as it is", { port: "nowhere", outputId: "o" }, { port: "nowhere", outputId: "o" }],
    ["without an output the device", { port: "one", segmentId: "s1" }, { port: "one" }],
    ["a segment of a one-output device", { port: "one", outputId: "o", segmentId: "s2" }, { port: "one", outputId: "o", segmentId: "s2" }],
    ["a gone output of a one-output device takes that output, then the device", { port: "lonely", outputId: "gone", segmentId: "s" }, { port: "lonely" }],
    ["a gone output with a segment on a one-output device keeps no segment", { port: "one", outputId: "gone", segmentId: "s1" }, { port: "one" }],
    ["a gone output of a device with more outputs gives the device", { port: "single-linear", outputId: "gone" }, { port: "single-linear" }],
    ["the one segment of a linear output is the output", { port: "single-linear", outputId: "a", segmentId: "only" }, { port: "single-linear", outputId: "a" }],
    ["the one segment of a matrix output stays", { port: "matrix", outputId: "m", segmentId: "only" }, { port: "matrix", outputId: "m", segmentId: "only" }],
    ["a gone segment gives the output", { port: "single-linear", outputId: "b", segmentId: "zz" }, { port: "single-linear", outputId: "b" }],
    ["the output of a one-output device is the device", { port: "lonely", outputId: "x" }, { port: "lonely" }],
  ])("%s", (_name, wanted, expected) => {
    expect(normalizeScope(wanted, devices)).toEqual(expected);
  });

  test("a new list keeps a selection that is still there and otherwise takes the first device", () => {
    expect(selectionAfterList([], { port: "one" })).toBeNull();
    expect(selectionAfterList(devices, { port: "single-linear", outputId: "b" })).toEqual({ port: "single-linear", outputId: "b" });
    expect(selectionAfterList(devices, { port: "removed", outputId: "b" })).toEqual({ port: "one" });
    expect(selectionAfterList(devices, null)).toEqual({ port: "one" });
    const fresh = device("lonely", [output("x")], { model: "Fresh" });
    expect(replaceDevice(devices, fresh).map((d) => d.model)).toEqual(["", "", "", "Fresh"]);
    expect(replaceDevice(devices, device("unknown", []))).toEqual(devices);
  });
});

describe("names and labels", () => {
  test.each([
    ["plain text", "  A strip  ", "A strip"],
    ["empty", "   ", ""],
    ["an object's summary first", '{"name":"N","summary":"S"}', "S"],
    ["a title when neither summary nor name", '{"title":" T ","description":"D"}', "T"],
    ["a blank member is skipped", '{"summary":"  ","name":7,"description":"D"}', "D"],
    ["an object without a text member is the text itself", '{"x":1}', '{"x":1}'],
    ["an array is the text itself", '["a"]', '["a"]'],
    ["broken JSON is the text itself", "{oops", "{oops"],
  ])("description summary: %s", (_name, description, expected) => {
    expect(descriptionSummary(description)).toBe(expected);
  });

  test("the display name is the first of name, model, description summary and id", () => {
    expect(deviceDisplayName({ name: "N", model: "M", description: "D", id: "I" })).toBe("N");
    expect(deviceDisplayName({ name: "", model: "", description: '{"title":"T"}', id: "I" })).toBe("T");
    expect(deviceDisplayName({ name: "", model: "", description: "", id: "I" })).toBe("I");
  });

  test("type labels and icons fall back for unknown types", () => {
    expect(deviceTypeKey("Gpu")).toBe("device.type.Gpu");
    expect(deviceTypeKey("toString")).toBe("device.type.Unknown");
    expect(deviceIconKind("Gpu")).toBe("chip");
    expect(deviceIconKind("MouseMat")).toBe("mouse");
    expect(deviceIconKind("Virtual")).toBe("component");
    expect(deviceIconKind("hasOwnProperty")).toBe("component");
  });

  test("the serial line is upper case and left out when empty or equal to the port", () => {
    expect(serialLine({ serial_id: "ab1i", port: "p" }, "tr")).toBe("AB1İ");
    expect(serialLine({ serial_id: "ab1i", port: "p" }, "en-US")).toBe("AB1I");
    expect(serialLine({ serial_id: "", port: "p" }, "en-US")).toBeNull();
    expect(serialLine({ serial_id: "p", port: "p" }, "en-US")).toBeNull();
  });

  test("a plugin text in the locale, else English, else the first, else raw", () => {
    const text = { raw: "raw", byLocale: { fr: "fr", "en-US": "en" } };
    expect(localized(text, "fr")).toBe("fr");
    expect(localized(text, "de")).toBe("en");
    expect(localized({ raw: "raw", byLocale: { fr: "fr" } }, "de")).toBe("fr");
    expect(localized({ raw: "raw", byLocale: {} }, "de")).toBe("raw");
  });
});

describe("what the device page shows", () => {
  test("the card's effect: the device's unless it is off, then the first part that is on", () => {
    expect(badgeEffectId(device("d", [], state("rainbow")))).toBe("rainbow");
    const off = state("rainbow", true);
    expect(badgeEffectId(device("d", [output("a", [], state("x", true)), output("b", [], state("wave"))], off))).toBe("wave");
    expect(badgeEffectId(device("d", [output("a", [segment("s", "Linear", state("glow"))], state(null))], off))).toBe("glow");
    expect(badgeEffectId(device("d", [output("a", [], state(null))], off))).toBeNull();
  });

  test("a part without an effect of its own inherits; the device and linked control never do", () => {
    const d = device("d", [output("a", [], state("wave", false, null)), output("b", [], state("glow"))]);
    expect(isInheriting(scopeState(d, { port: "d", outputId: "a" }), false)).toBe(true);
    expect(isInheriting(scopeState(d, { port: "d", outputId: "a" }), true)).toBe(false);
    expect(isInheriting(scopeState(d, { port: "d", outputId: "b" }), false)).toBe(false);
    expect(isInheriting(scopeState(d, { port: "d" }), false)).toBe(false);
    expect(scopeState(d, { port: "d", outputId: "a", segmentId: "gone" }).kind).toBe("output");
    expect(scopeState(d, { port: "d", outputId: "gone" }).kind).toBe("device");
  });

  test("flips follow the kinds of the scope's layout", () => {
    const d = device("d", [
      output("line", [segment("l1", "Linear"), segment("single", "Single")]),
      output("dot", [segment("s", "Single")], { output_type: "Single" }),
    ]);
    expect(flipAxes(d, { port: "d", outputId: "line", segmentId: "single" })).toEqual({ horizontal: false, vertical: false });
    expect(flipAxes(d, { port: "d", outputId: "line", segmentId: "l1" })).toEqual({ horizontal: true, vertical: false });
    expect(flipAxes(d, { port: "d", outputId: "dot" })).toEqual({ horizontal: false, vertical: false });
    expect(flipAxes(d, { port: "d" })).toEqual({ horizontal: true, vertical: false });
    const m = device("m", [output("grid", [segment("g", "Matrix")])]);
    expect(flipAxes(m, { port: "m", outputId: "grid", segmentId: "g" })).toEqual({ horizontal: true, vertical: true });
  });

  test("favourites come first, each group in catalogue order", () => {
    const effects = ["a", "b", "c", "d"].map((id) => ({ id, name: { raw: id, byLocale: {} }, icon: null, params: [] }));
    expect(orderedModes(effects, ["d", "b", "zz"]).map((e) => e.id)).toEqual(["b", "d", "a", "c"]);
  });

  test("an editable device without any segment asks for its LED counts", () => {
    const editable = { capabilities: { editable: true, min_total_leds: 1, max_total_leds: 60, allowed_total_leds: [] } };
    expect(needsLedCounts(device("d", [output("a", [], editable)]))).toBe(true);
    expect(needsLedCounts(device("d", [output("a", [segment("s")], editable)]))).toBe(false);
    expect(needsLedCounts(device("d", [output("a")]))).toBe(false);
  });
});
