import { describe, expect, test } from "vitest";
import { device, locked } from "../../test/devices";
import { layoutFor, mergeLocks, prunedUnpinned, selectionAfterList, toggledUnpinned, viewOrder, type ExtensionPageShortcut } from "./rootRules";

const A = device({ port: "A" });
const B = device({ port: "B", outputs: [{ id: "o1", segments: [{ id: "s1" }] }, { id: "o2" }] });
const C = device({ port: "C", outputs: [{ id: "only", segments: [{ id: "x" }, { id: "y" }] }] });

describe("the selection after a new device list", () => {
  test.each([
    ["an empty list clears the selection", { port: "A" }, [], null],
    ["no selection picks the first device", null, [B, A], { port: "B" }],
    ["a listed device keeps its selection", { port: "B", outputId: "o2" }, [A, B], { port: "B", outputId: "o2" }],
    ["a device that disappeared moves to the first device", { port: "A" }, [C, B], { port: "C" }],
    ["a lone segment becomes its output", { port: "B", outputId: "o1", segmentId: "s1" }, [B], { port: "B", outputId: "o1" }],
    ["the only output becomes the device", { port: "C", outputId: "only" }, [C], { port: "C" }],
    ["a segment of the only output stays a segment", { port: "C", outputId: "only", segmentId: "y" }, [C], { port: "C", outputId: "only", segmentId: "y" }],
    ["an output that is gone falls back to the device", { port: "B", outputId: "gone" }, [B], { port: "B" }],
  ])("%s", (_name, selected, devices, expected) => {
    expect(selectionAfterList(selected, devices)).toEqual(expected);
  });
});

describe("the lock merge", () => {
  test("an event for A and B with locks only for B drops every entry of A and replaces those of B", () => {
    const current = [locked("A", "o1", 2), locked("B", "o1", 1), locked("A", "o2", 3), locked("C", "o1", 1)];
    const fresh = locked("B", "o2", 4);
    expect(mergeLocks(current, { affectedPorts: ["A", "B"], locks: [fresh] })).toEqual([locked("C", "o1", 1), fresh]);
  });

  test("an event without affected ports appends its locks", () => {
    const current = [locked("A", "o1", 2)];
    expect(mergeLocks(current, { affectedPorts: [], locks: [locked("B", "o1", 1)] })).toEqual([...current, locked("B", "o1", 1)]);
  });
});

const shortcut = (id: string, enabled = true): ExtensionPageShortcut => ({
  id,
  name: { raw: id, byLocale: {} },
  page: { type: "path", value: "index.html" },
  enabled,
});

describe("pinning", () => {
  test.each([
    ["ids of known shortcuts stay, disabled ones too", ["a", "b"], [shortcut("a"), shortcut("b", false)], null],
    ["the id of a removed extension is cut", ["a", "gone", "b"], [shortcut("a"), shortcut("b")], ["a", "b"]],
    ["with no shortcuts left every id goes", ["a"], [], []],
    ["an empty setting stays as it is", [], [shortcut("a")], null],
  ])("%s", (_name, unpinned, shortcuts, expected) => {
    expect(prunedUnpinned(unpinned, shortcuts)).toEqual(expected);
  });

  test("toggling removes an unpinned id and appends a pinned one at the end", () => {
    expect(toggledUnpinned(["a", "b"], "a")).toEqual(["b"]);
    expect(toggledUnpinned(["b"], "a")).toEqual(["b", "a"]);
  });
});

describe("page order", () => {
  const shortcuts = [shortcut("x"), shortcut("y")];
  test.each([
    [{ kind: "home" } as const, null, 0],
    [{ kind: "device-detail" } as const, null, 0],
    [{ kind: "device-detail" } as const, { port: "B" }, 2],
    [{ kind: "device-detail" } as const, { port: "missing" }, 1],
    [{ kind: "plugin-page", extId: "y" } as const, null, 9001],
    [{ kind: "plugin-page", extId: "gone" } as const, null, 9997],
    [{ kind: "plugins-overview" } as const, null, 9998],
    [{ kind: "settings" } as const, null, 9999],
  ])("%o with selection %o has order %d", (view, selected, order) => {
    expect(viewOrder(view, [A, B], selected, shortcuts)).toBe(order);
  });

  test("layout choices follow the view", () => {
    expect(layoutFor("home")).toEqual({ disableScroll: true, hideScrollbar: false, fullBleed: false });
    expect(layoutFor("settings")).toEqual({ disableScroll: false, hideScrollbar: true, fullBleed: false });
    expect(layoutFor("plugin-page")).toEqual({ disableScroll: true, hideScrollbar: false, fullBleed: true });
  });
});
