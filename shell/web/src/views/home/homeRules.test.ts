import { DEVICE_TYPES } from "@velkora/web-core/api/types";
import { lookupIcon } from "@velkora/web-core/controls/NamedIcon";
import { describe, expect, test } from "vitest";
import { device } from "../../test/devices";
import {
  currentEffectId,
  effectName,
  firstPictureSource,
  pictureFallback,
  presetPicture,
  remotePicture,
  statusMorph,
  typeIcon,
  typeIconComponent,
  type PictureSource,
} from "./homeRules";

describe("the current effect of a device", () => {
  test.each([
    ["the device's own effect", device({ port: "P", effect: "wave", outputs: [{ id: "o", effect: "fire" }] }), "wave"],
    ["an off device shows the effect of an output that is on", device({ port: "P", effect: "wave", off: true, outputs: [{ id: "a", effect: "x", off: true }, { id: "b", effect: "fire" }] }), "fire"],
    [
      "then the first segment that is on",
      device({ port: "P", off: true, outputs: [{ id: "a", off: true, effect: "x", segments: [{ id: "s1", effect: "y", off: true }, { id: "s2", effect: "sparkle" }] }] }),
      "sparkle",
    ],
    ["every scope off gives none", device({ port: "P", off: true, effect: "wave", outputs: [{ id: "a", off: true, effect: "x" }] }), null],
    ["no effect anywhere gives none", device({ port: "P", outputs: [{ id: "a", segments: [{ id: "s" }] }] }), null],
  ])("%s", (_name, dto, expected) => expect(currentEffectId(dto)).toBe(expected));

  test("an id the effect list does not know reads as the unknown effect; none has no name", () => {
    const effects = [{ id: "wave", name: { raw: "Wave", byLocale: {} } }] as never[];
    const resolve = (effect: { name: { raw: string } }) => effect.name.raw;
    expect(effectName("wave", effects, resolve, "Unknown Effect")).toBe("Wave");
    expect(effectName("gone", effects, resolve, "Unknown Effect")).toBe("Unknown Effect");
    expect(effectName(null, effects, resolve, "Unknown Effect")).toBeNull();
  });
});

describe("the device picture", () => {
  /** The sources a picture goes through as every image fails to load. */
  function chain(url: string | undefined, type: string | undefined): PictureSource[] {
    const preset = presetPicture(type);
    const sources = [firstPictureSource(remotePicture(url), preset)];
    while (sources.at(-1) !== "icon") sources.push(pictureFallback(sources.at(-1) as PictureSource, preset));
    return sources;
  }

  test.each([
    ["a MouseMat without image shows the mouse picture, then the mouse icon", undefined, "MouseMat", ["preset", "icon"], "mouse", "Mouse"],
    ["a Virtual device with a broken image falls back to the Virtual picture", "https://x/y.png", "Virtual", ["remote", "preset", "icon"], "Virtual", "Component"],
    ["an image of only spaces counts as none", "   ", "Keypad", ["preset", "icon"], "Keyboard", "Keyboard"],
    ["a device without a type uses the Unknown picture", undefined, undefined, ["preset", "icon"], "Unknown", "Component"],
    ["a type outside the table has no picture, only the icon", "https://x/y.png", "Toaster", ["remote", "icon"], null, "Component"],
    ["a Monitor shares the Laptop picture", undefined, "Monitor", ["preset", "icon"], "Laptop", "Monitor"],
    ["a Gamepad uses the Controller picture", undefined, "Gamepad", ["preset", "icon"], "Controller", "Gamepad2"],
  ])("%s", (_name, url, type, sources, preset, icon) => {
    expect(chain(url, type)).toEqual(sources);
    expect(presetPicture(type)).toBe(preset);
    expect(typeIcon(type)).toBe(icon);
    expect(typeIconComponent(type)).toBe(lookupIcon(icon));
  });

  test("every device type draws the named icon its icon name finds", () => {
    for (const type of [...DEVICE_TYPES, "Toaster", ""]) expect(typeIconComponent(type), type).toBe(lookupIcon(typeIcon(type)));
  });
});

describe("the status text morph", () => {
  test.each([
    ["Active", "Inactive", "prefix", ["", "Active"], ["In", "active"]],
    ["Aktiv", "Inaktiv", "prefix", ["", "Aktiv"], ["In", "aktiv"]],
    ["Actif", "Inactif", "prefix", ["", "Actif"], ["In", "actif"]],
    ["活跃", "不活跃", "prefix", ["", "活跃"], ["不", "活跃"]],
    ["on-line", "off-line", "prefix", ["on", "-line"], ["off", "-line"]],
    ["Activo", "Actif", "suffix", ["vo", "Acti"], ["f", "Acti"]],
    ["Yes", "No", "replace", ["", "Yes"], ["", "No"]],
  ])("%s / %s", (active, inactive, kind, a, i) => {
    const morph = statusMorph(active, inactive);
    expect(morph.kind).toBe(kind);
    expect([morph.active.extra, morph.active.common]).toEqual(a);
    expect([morph.inactive.extra, morph.inactive.common]).toEqual(i);
  });
});
