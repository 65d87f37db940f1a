import { describe, expect, test } from "vitest";
import {
  conflictingActions,
  displayAccelerator,
  fieldWidthUnits,
  normalizeShortcutConfig,
  recordStep,
  sameShortcutConfig,
  withBinding,
  type KeyPress,
} from "./shortcutRules";

const press = (code: string, key: string, extra: Partial<KeyPress> = {}): KeyPress => ({
  code,
  key,
  repeat: false,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  metaKey: false,
  ...extra,
});

describe("recording a key press", () => {
  test.each<[string, KeyPress, ReturnType<typeof recordStep>]>([
    ["Shift alone keeps recording", press("ShiftLeft", "Shift", { shiftKey: true }), { kind: "keep" }],
    ["Control alone keeps recording", press("ControlRight", "Control", { ctrlKey: true }), { kind: "keep" }],
    ["Shift+F5", press("F5", "F5", { shiftKey: true }), { kind: "record", accelerator: "Shift+F5" }],
    ["a held key repeats nothing", press("KeyK", "k", { ctrlKey: true, repeat: true }), { kind: "keep" }],
    ["Ctrl+Backspace is a binding", press("Backspace", "Backspace", { ctrlKey: true }), { kind: "record", accelerator: "Control+Backspace" }],
    ["Backspace alone clears", press("Backspace", "Backspace"), { kind: "clear" }],
    ["Delete alone clears", press("Delete", "Delete"), { kind: "clear" }],
    ["Esc cancels", press("Escape", "Escape"), { kind: "cancel" }],
    ["Ctrl+Esc cancels too", press("Escape", "Escape", { ctrlKey: true }), { kind: "cancel" }],
    ["Tab goes to the page", press("Tab", "Tab"), { kind: "pass" }],
    ["Shift+Tab goes to the page", press("Tab", "Tab", { shiftKey: true }), { kind: "pass" }],
    [
      "modifiers in the order Control, Alt, Shift, Super",
      press("KeyA", "A", { shiftKey: true, metaKey: true, altKey: true, ctrlKey: true }),
      { kind: "record", accelerator: "Control+Alt+Shift+Super+KeyA" },
    ],
    ["a key without a modifier", press("Digit7", "7"), { kind: "record", accelerator: "Digit7" }],
    ["punctuation by its character", press("BracketLeft", "[", { altKey: true }), { kind: "record", accelerator: "Alt+[" }],
    ["a number-pad digit keeps its code", press("Numpad5", "5", { ctrlKey: true }), { kind: "record", accelerator: "Control+Numpad5" }],
    ["an unknown key keeps recording", press("IntlBackslash", "<", { ctrlKey: true }), { kind: "keep" }],
  ])("%s", (_name, given, step) => {
    expect(recordStep(given)).toEqual(step);
  });
});

describe("bindings", () => {
  test("a core answer in another order, missing one and with an unknown action, becomes five in the fixed order", () => {
    const config = normalizeShortcutConfig({
      bindings: [
        { action: "decrease_all_brightness", accelerator: " Control+Minus " },
        { action: "jump" as never, accelerator: "Control+KeyJ" },
        { action: "turn_all_lights_on", accelerator: "Control+KeyO" },
        { action: "toggle_all_lights", accelerator: "Alt+KeyT" },
        { action: "toggle_all_lights", accelerator: "" }, // the later one wins, even empty
        { action: "increase_all_brightness" },
      ],
    });
    expect(config.bindings).toEqual([
      { action: "turn_all_lights_on", accelerator: "Control+KeyO" },
      { action: "turn_all_lights_off", accelerator: null },
      { action: "toggle_all_lights", accelerator: null },
      { action: "increase_all_brightness", accelerator: null },
      { action: "decrease_all_brightness", accelerator: "Control+Minus" },
    ]);
  });

  const empty = normalizeShortcutConfig({ bindings: [] });

  test("conflicts group accelerators by case; clearing one resolves them", () => {
    const both = withBinding(withBinding(empty, "turn_all_lights_on", "Control+KeyA"), "toggle_all_lights", "control+keya");
    expect([...conflictingActions(both)].sort()).toEqual(["toggle_all_lights", "turn_all_lights_on"]);
    expect(conflictingActions(withBinding(both, "toggle_all_lights", "  ")).size).toBe(0);
    expect(conflictingActions(empty).size).toBe(0); // unassigned rows never conflict
  });

  test("the same combination in another letter case is no change", () => {
    const bound = withBinding(empty, "turn_all_lights_off", "Control+KeyB");
    expect(sameShortcutConfig(withBinding(bound, "turn_all_lights_off", " CONTROL+keyb "), bound)).toBe(true);
    expect(sameShortcutConfig(withBinding(bound, "turn_all_lights_off", "Control+KeyC"), bound)).toBe(false);
    expect(sameShortcutConfig(bound, null)).toBe(false);
  });
});

describe("the display form", () => {
  const mac = { isMacOS: true, isWindows: false };
  const windows = { isMacOS: false, isWindows: true };
  const linux = { isMacOS: false, isWindows: false };
  test.each([
    ["Control+Shift+KeyA", windows, "Ctrl + Shift + A"],
    ["Shift+F5", linux, "Shift + F5"],
    ["Control+Alt+Super+Digit7", mac, "Control + Option + Command + 7"],
    ["Control+Alt+Super+Digit7", windows, "Ctrl + Alt + Win + 7"],
    ["Ctrl+Option+Cmd+ArrowUp", linux, "Ctrl + Alt + Super + Up"],
    ["Alt+PageDown", linux, "Alt + Page Down"],
    ["Super+Escape", linux, "Super + Esc"],
    ["NumpadAdd", linux, "Num Add"],
    ["Control+Numpad5", linux, "Ctrl + Num 5"],
    ["Control+Backspace", linux, "Ctrl + Backspace"],
    [null, linux, ""],
  ])("%s shows as %s", (accelerator, platform, shown) => {
    expect(displayAccelerator(accelerator, platform)).toBe(shown);
  });
});

describe("the field width", () => {
  test.each([
    ["Ctrl + Alt + Shift + Num Multiply", 20], // about 31 units
    ["A", 8],
    ["Not assigned", 12], // N 1.15, 10 others, one blank 0.55: 11.7
    ["Ctrl + Shift + A", 15], // 3 capitals, 8 others, 5 blanks: 14.2
    ["未指定", 8], // 6 units
    ["Nicht zugewiesen, bitte drücken", 20],
    ["ÄÖÜßéèà", 10], // 7 characters above U+007F at 1.35: 9.45
  ])("%s counts %s units", (text, units) => {
    expect(fieldWidthUnits(text)).toBe(units);
  });
});
