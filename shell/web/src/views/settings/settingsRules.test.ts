import { describe, expect, test } from "vitest";
import { translate } from "../../messages";
import { contactLinksFrom } from "@velkora/web-core/api/contactLinks";
import {
  configDirsDiffer,
  QUALITY_PRESETS,
  qualityHue,
  qualityIndexForMaxPixels,
  qualityIndexFromSlider,
  qualityValueText,
  snapMaxPixels,
} from "./settingsRules";

describe("the capture quality table", () => {
  test("each budget is a 16:9 frame of the row's height, the last row without a limit", () => {
    expect(QUALITY_PRESETS.map((preset) => preset.maxPixels)).toEqual([
      576, 2304, 3600, 14400, 57600, 129600, 230400, 518400, 921600, 2073600, 0,
    ]);
  });

  test.each([
    [2300, 2304, "36p"],
    [3000, 3600, "45p"],
    [2952, 3600, "45p"], // halfway between 2304 and 3600: the larger row
    [0, 0, "original"],
    [10_000_000, 2_073_600, "1080p"],
    [0.4, 576, "18p"], // rounded, but at least 1
    [-50, 576, "18p"],
    [Number.NaN, 2304, "36p"],
    [Number.POSITIVE_INFINITY, 2304, "36p"],
    ["2304", 2304, "36p"],
  ])("a loaded budget of %s snaps to %s (row %s)", (loaded, budget, id) => {
    expect(snapMaxPixels(loaded)).toBe(budget);
    expect(QUALITY_PRESETS[qualityIndexForMaxPixels(loaded)]?.id).toBe(id);
  });

  test.each([
    [-3, 0],
    [4.4, 4],
    [4.5, 5],
    [14, 10],
  ])("slider position %s is row %s", (position, index) => {
    expect(qualityIndexFromSlider(position)).toBe(index);
  });

  const t = (key: string, values?: Record<string, unknown>) => translate("en-US", key, values as never);

  test("the value text names the row and its budget in the locale's digit grouping", () => {
    expect(qualityValueText(9, t, "en-US")).toBe("1080p · 2,073,600 px");
    expect(qualityValueText(9, t, "de")).toBe("1080p · 2.073.600 px");
    expect(qualityValueText(10, t, "en-US")).toBe("Original (No limit)");
  });

  test("the value text runs from green at the first row to red at the last", () => {
    expect([qualityHue(0), qualityHue(5), qualityHue(10)]).toEqual([120, 60, 0]);
  });
});

describe("the configuration folders", () => {
  test.each([
    ["C:\\Data\\Core\\", "c:/data/core", true, false],
    ["C:\\Data\\Core\\", "c:/data/core", false, true],
    ["/home/u/.config//Velkora/", "/home/u/.config/Velkora", false, false],
    ["/home/u/.config/Velkora", "/home/u/.config/com.velkora.desktop", false, true],
    ["/a", null, false, false],
    [null, "/a", false, false],
  ])("core %s and shell %s (Windows: %s) differ: %s", (core, shell, isWindows, differ) => {
    expect(configDirsDiffer(core, shell, isWindows)).toBe(differ);
  });
});

describe("the contact addresses from the build's settings", () => {
  test.each([
    ["help@velkora.example", "https://go.velkora.example/", { email: "help@velkora.example", discord: "https://go.velkora.example/discord", wechat: "https://go.velkora.example/wechat" }],
    [" help@velkora.example ", "https://go.velkora.example/social", { email: "help@velkora.example", discord: "https://go.velkora.example/social/discord", wechat: "https://go.velkora.example/social/wechat" }],
    ["not an address", "http://go.velkora.example", { email: null, discord: null, wechat: null }],
    ["a@b.c?subject=x", "javascript:alert(1)", { email: null, discord: null, wechat: null }],
    [undefined, undefined, { email: null, discord: null, wechat: null }],
  ])("%s and %s", (email, base, links) => {
    expect(contactLinksFrom(email, base)).toEqual(links);
  });
});
