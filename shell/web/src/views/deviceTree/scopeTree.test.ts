import { describe, expect, test } from "vitest";
import type { ScopeTreeNode } from ".";
import { device, locked } from "../../test/devices";
import {
  buildScopeTree,
  checkedController,
  controlStateOf,
  deviceFlips,
  deviceRowInfo,
  filterControlled,
  nicknameToSend,
  openBranches,
  outputFlips,
  rowIndent,
  scopeKey,
  stateColor,
} from "./scopeTree";
import { mode } from "../../test/devices";

/** The visible rows of a tree with their depth, as "indent:key". */
function rows(nodes: ScopeTreeNode[], depth = 0): string[] {
  return nodes.flatMap((node) => [`${rowIndent(depth)}:${node.id}`, ...rows(node.children ?? [], depth + 1)]);
}

describe("scope keys", () => {
  test.each([
    [{ port: "COM3" }, "dev:COM3"],
    [{ port: "COM3", outputId: "o1" }, "out:COM3:o1"],
    [{ port: "COM3", outputId: "o1", segmentId: "s2" }, "seg:COM3:o1:s2"],
    [{ port: "COM3", segmentId: "s2" }, "dev:COM3"],
  ])("%o is %s", (scope, key) => expect(scopeKey(scope)).toBe(key));
});

describe("tree shapes and indents", () => {
  test.each([
    ["one output of one segment is one leaf row", device({ port: "P", outputs: [{ id: "o", segments: [{ id: "s" }] }] }), ["0:dev:P"]],
    [
      "one output of three segments puts the segments under the device at 8 px",
      device({ port: "P", outputs: [{ id: "o", segments: [{ id: "a" }, { id: "b" }, { id: "c" }] }] }),
      ["0:dev:P", "8:seg:P:o:a", "8:seg:P:o:b", "8:seg:P:o:c"],
    ],
    [
      "two outputs, one with two segments: those segments sit at 20 px",
      device({ port: "P", outputs: [{ id: "o1", segments: [{ id: "a" }, { id: "b" }] }, { id: "o2" }] }),
      ["0:dev:P", "8:out:P:o1", "20:seg:P:o1:a", "20:seg:P:o1:b", "8:out:P:o2"],
    ],
  ])("%s", (_name, dto, expected) => {
    expect(rows(buildScopeTree([dto], [dto], []))).toEqual(expected);
  });

  test("a device without outputs is a branch without children", () => {
    const dto = device({ port: "P", outputs: [] });
    expect(buildScopeTree([dto], [dto], [])[0]?.children).toEqual([]);
  });

  test("names come from the display rules and nicknames", () => {
    const dto = device({ port: "P", name: "Desk", outputs: [{ id: "o1", nickname: "Left" }, { id: "o2" }] });
    const [node] = buildScopeTree([dto], [dto], []);
    expect(node?.name).toBe("Desk");
    expect(node?.children?.map((child) => child.name)).toEqual(["Left", "Output o2"]);
  });
});

describe("flip capability", () => {
  test.each([
    ["Single", [], { horizontal: false, vertical: false }],
    ["Linear", [], { horizontal: true, vertical: false }],
    ["Matrix", [], { horizontal: true, vertical: true }],
    ["Preset", [], { horizontal: true, vertical: true }],
    ["Linear", ["Matrix"], { horizontal: true, vertical: true }],
    ["Linear", ["Single", "Single"], { horizontal: false, vertical: false }],
    ["Matrix", ["Single"], { horizontal: true, vertical: true }],
  ] as const)("a %s output with segments %o", (type, segments, expected) => {
    expect(outputFlips({ output_type: type, segments: segments.map((segment_type) => ({ segment_type })) })).toEqual(expected);
  });

  test("a device offers its only output's flips, else the union; none without outputs", () => {
    expect(deviceFlips(device({ port: "P", outputs: [{ id: "o", type: "Single" }] }))).toEqual({ horizontal: false, vertical: false });
    expect(deviceFlips(device({ port: "P", outputs: [{ id: "a", type: "Linear" }, { id: "b", type: "Matrix" }] }))).toEqual({
      horizontal: true,
      vertical: true,
    });
    expect(deviceFlips(device({ port: "P", outputs: [] }))).toEqual({ horizontal: false, vertical: false });
  });
});

describe("row state", () => {
  test.each([
    [mode("rainbow", "rainbow"), true, "off"],
    [mode("rainbow", "rainbow"), false, "explicit"],
    [mode("rainbow", null), false, "inherited"],
    [mode(null, "rainbow"), false, "none"],
  ] as const)("mode %o, off %s is %s", (state, off, expected) => {
    expect(controlStateOf(state, { effective_is_off: off })).toBe(expected);
  });

  test("a full lock paints the row yellow whatever its control state", () => {
    expect(stateColor({ lockState: "full", controlState: "explicit" })).toBe("var(--color-yellow)");
    expect(stateColor({ lockState: "partial", controlState: "inherited" })).toBe("var(--color-blue)");
    expect(stateColor({ lockState: "none", controlState: "off" })).toBe("var(--color-gray)");
  });
});

describe("the controlled-devices filter", () => {
  const free = device({ port: "F" });
  const full = device({ port: "L", outputs: [{ id: "o", leds: 4 }] });
  const half = device({ port: "H", outputs: [{ id: "a", leds: 4 }, { id: "b", leds: 4, segments: [{ id: "s1", leds: 2 }, { id: "s2", leds: 2 }] }] });
  const all = [free, full, half];

  test("no locks: every device, count 0", () => {
    expect(filterControlled(all, [], false)).toEqual({ devices: all, lockedCount: 0 });
  });

  test("flag off: a fully locked device is hidden and counted; a locked output is left out", () => {
    const result = filterControlled(all, [locked("L", "o", 4), locked("H", "a", 4)], false);
    expect(result.lockedCount).toBe(1);
    expect(result.devices.map((dto) => dto.port)).toEqual(["F", "H"]);
    expect(result.devices[0]).toBe(free);
    // The device with one output left is shown without its output level.
    expect(rows(buildScopeTree(result.devices, all, [locked("H", "a", 4)]))).toEqual([
      "0:dev:F",
      "0:dev:H",
      "8:seg:H:b:s1",
      "8:seg:H:b:s2",
    ]);
  });

  test("flag off: a fully locked segment is left out by its index in the whole output", () => {
    const lockS2 = { ...locked("H", "b", 0), locked_led_count: 2, locked_leds: [2, 3].map((led_index) => ({ led_index, owner: "x", color: { r: 0, g: 0, b: 0 } })) };
    const result = filterControlled([half], [lockS2], false);
    expect(result.devices[0]?.outputs[1]?.segments.map((segment) => segment.id)).toEqual(["s1"]);
  });

  test("flag on: every device is shown and the fully locked ones are counted", () => {
    const result = filterControlled(all, [locked("L", "o", 4)], true);
    expect(result).toEqual({ devices: all, lockedCount: 1 });
    expect(buildScopeTree(result.devices, all, [locked("L", "o", 4)])[1]?.lockState).toBe("full");
  });
});

describe("open branches", () => {
  test.each([
    ["another view opens nothing", "home", { port: "P", outputId: "o" }, [], [], []],
    ["no selection opens nothing", "device-detail", null, [], [], []],
    ["a selected device opens its branch", "device-detail", { port: "P" }, [], [], ["dev:P"]],
    ["a collapsed selected device stays closed", "device-detail", { port: "P" }, ["dev:P"], [], []],
    ["an output opens its device even when the device was collapsed", "device-detail", { port: "P", outputId: "o" }, ["dev:P"], [], ["dev:P", "out:P:o"]],
    ["a collapsed selected output stays closed", "device-detail", { port: "P", outputId: "o" }, [], ["out:P:o"], ["dev:P"]],
    ["a segment opens its output", "device-detail", { port: "P", outputId: "o", segmentId: "s" }, [], ["out:P:o"], ["dev:P", "out:P:o"]],
  ])("%s", (_name, view, selected, devices, outputs, expected) => {
    expect(openBranches(view, selected, devices, outputs)).toEqual(expected);
  });
});

describe("row menus", () => {
  const controllers = [
    { id: "c1", name: { raw: "One", byLocale: {} } },
    { id: "c2", name: { raw: "Two", byLocale: {} } },
  ];
  test.each([
    ["auto", "c2", controllers, "auto"],
    ["manual", "c2", controllers, "c2"],
    ["manual", "gone", controllers, "auto"],
  ] as const)("mode %s with %s chosen checks %s", (selection, active, available, expected) => {
    const dto = { ...device({ port: "P" }), controller_selection_mode: selection, active_controller_id: active, available_controllers: [...available] };
    const info = deviceRowInfo([dto]).get("P");
    expect(info && checkedController(info)).toBe(expected);
  });

  test.each([
    ["  ", null],
    ["", null],
    ["  Desk lamp ", "Desk lamp"],
  ])("nickname %j is sent as %j", (text, sent) => expect(nicknameToSend(text)).toBe(sent));
});
