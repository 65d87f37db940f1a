import { describe, expect, test } from "vitest";
import {
  QUALITY_PRESETS,
  displayAccelerator,
  normalizeShortcuts,
  presetIndexOf,
  qualityHue,
  recordKeyPress,
  sameFolder,
  sameShortcuts,
  shortcutConflicts,
  shortcutFieldWidth,
  withAccelerator,
  type KeyPress,
} from "./rules";

const presetId = (budget: unknown) => QUALITY_PRESETS[presetIndexOf(budget)]?.id;

describe("the quality preset of a pixel budget", () => {
  test.each([
    [2000, "36p"],
    [3000, "45p"],
    [0, "original"],
    [(576 + 2304) / 2, "36p"],
    [(3600 + 14400) / 2, "90p"],
    [Number.NaN, "36p"],
    ["2304", "36p"],
    [-50, "18p"],
    [1e9, "1080p"],
    [576.4, "18p"],
  ])("%s gives %s", (budget, expected) => {
    expect(presetId(budget)).toBe(expected);
  });

  test("the value text runs from green to red", () => {
    expect(qualityHue(0)).toBe("hsl(120, 70%, 50%)");
    expect(qualityHue(10)).toBe("hsl(0, 70%, 50%)");
  });
});

const config = (...pairs: [string, string | null][]) => ({ bindings: pairs.map(([action, accelerator]) => ({ action, accelerator })) });

describe("shortcut configs", () => {
  test("normalising keeps the five actions in order, trims, and lets a later binding win", () => {
    const normal = normalizeShortcuts(
      config(["toggle_all_lights", " Control+KeyT "], ["unknown", "Alt+KeyU"], ["turn_all_lights_on", "  "], ["toggle_all_lights", "Alt+KeyL"]) as never,
    );
    expect(normal.bindings).toEqual([
      { action: "turn_all_lights_on", accelerator: null },
      { action: "turn_all_lights_off", accelerator: null },
      { action: "toggle_all_lights", accelerator: "Alt+KeyL" },
      { action: "increase_all_brightness", accelerator: null },
      { action: "decrease_all_brightness", accelerator: null },
    ]);
    expect(normalizeShortcuts(null).bindings).toHaveLength(5);
  });

  test("equality and conflicts ignore case and spaces", () => {
    const a = withAccelerator(normalizeShortcuts(null), "turn_all_lights_on", "control+keya");
    const b = withAccelerator(normalizeShortcuts(null), "turn_all_lights_on", " Control+KeyA ");
    expect(sameShortcuts(a, b)).toBe(true);
    expect(sameShortcuts(a, normalizeShortcuts(null))).toBe(false);
    expect(sameShortcuts({ bindings: a.bindings.slice(1) }, { bindings: b.bindings.slice(1) })).toBe(false);
    const clash = withAccelerator(a, "toggle_all_lights", "Control+KeyA");
    expect([...shortcutConflicts(clash)].sort()).toEqual(["toggle_all_lights", "turn_all_lights_on"]);
    expect(shortcutConflicts(a).size).toBe(0);
    expect(withAccelerator(a, "turn_all_lights_on", "  ").bindings[0]?.accelerator).toBeNull();
  });
});

const press = (code: string, mods: Partial<KeyPress> = {}): KeyPress => ({
  code,
  key: code,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  metaKey: false,
  ...mods,
});

describe("recording a shortcut", () => {
  test.each([
    ["Ctrl, Shift and A", press("KeyA", { ctrlKey: true, shiftKey: true }), { kind: "set", accelerator: "Control+Shift+KeyA" }],
    ["modifiers in a fixed order", press("Digit1", { metaKey: true, altKey: true, ctrlKey: true }), { kind: "set", accelerator: "Control+Alt+Super+Digit1" }],
    ["only Ctrl records nothing", press("ControlLeft", { ctrlKey: true }), { kind: "none" }],
    ["Ctrl and Delete", press("Delete", { ctrlKey: true }), { kind: "set", accelerator: "Control+Delete" }],
    ["Delete alone clears", press("Delete"), { kind: "clear" }],
    ["Backspace alone clears", press("Backspace"), { kind: "clear" }],
    ["Escape cancels, with modifiers too", press("Escape", { shiftKey: true }), { kind: "cancel" }],
    ["a media key records nothing", press("MediaPlayPause"), { kind: "none" }],
    ["a held key repeats nothing", press("KeyA", { repeat: true }), { kind: "none" }],
    ["a punctuation key by its character", press("BracketLeft", { altKey: true }), { kind: "set", accelerator: "Alt+[" }],
    ["a numpad digit by its code", press("Numpad5", { altKey: true }), { kind: "set", accelerator: "Alt+Numpad5" }],
    ["F12", press("F12"), { kind: "set", accelerator: "F12" }],
    ["F123 is no function key", press("F123"), { kind: "none" }],
  ])("%s", (_name, key, expected) => {
    expect(recordKeyPress(key)).toEqual(expected);
  });

  test.each([
    ["Super+Shift+KeyS", "windows", "Win + Shift + S"],
    ["Alt+Numpad5", "windows", "Alt + Num 5"],
    ["Control+Alt+KeyK", "macos", "Control + Option + K"],
    ["ctrl+cmd+digit4", "other", "Ctrl + Super + 4"],
    ["Shift+ArrowUp", "other", "Shift + Up"],
    ["PageDown+Escape", "other", "Page Down + Esc"],
    ["Alt+Numpad", "other", "Alt + Numpad"],
    ["Control + [", "windows", "Ctrl + ["],
  ] as const)("%s on %s shows %s", (accelerator, platform, expected) => {
    expect(displayAccelerator(accelerator, platform)).toBe(expected);
  });

  test.each([
    ["Ctrl + A", "clamp(10rem, 8ch + 3rem, 16rem)"],
    ["Control + Shift + Alt + Page Down", "clamp(10rem, 20ch + 3rem, 16rem)"],
    ["未分配快捷键", "clamp(10rem, 12ch + 3rem, 16rem)"],
    ["Ctrl + Shift + Ü", "clamp(10rem, 15ch + 3rem, 16rem)"],
  ])("the field for %s is %s", (text, expected) => {
    expect(shortcutFieldWidth(text)).toBe(expected);
  });
});

test("configuration folders compare by their normal form, case only on Windows", () => {
  expect(sameFolder("C:\\Users\\me\\Velkora\\", "c:/users/ME//velkora", true)).toBe(true);
  expect(sameFolder("/home/me/Velkora", "/home/me/velkora", false)).toBe(false);
  expect(sameFolder("/home/me/velkora//", "/home/me/velkora", false)).toBe(true);
  expect(sameFolder("/a", null, false)).toBe(true);
});
