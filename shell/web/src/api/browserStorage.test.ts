// @vitest-environment happy-dom
import { beforeEach, describe, expect, test } from "vitest";
import { APP_CONFIG_KEY, LEGACY_FAVORITES_KEY, LEGACY_LOCALE_KEY, readBrowserAppConfig, writeBrowserAppConfig } from "./browserStorage";
import { defaultAppConfig } from "./browserStorage";
import { browserLaunchOptions } from "./launchOptions";

beforeEach(() => localStorage.clear());

describe("browser storage", () => {
  test("the older locale key moves into the record and both older keys are removed", () => {
    localStorage.setItem(LEGACY_LOCALE_KEY, "ru");
    localStorage.setItem(LEGACY_FAVORITES_KEY, '["wave", 3, "fire"]');
    const config = readBrowserAppConfig();
    expect(config).toEqual({ ...defaultAppConfig(), localePreference: "ru", favoriteEffectIds: ["wave", "fire"] });
    expect(JSON.parse(localStorage.getItem(APP_CONFIG_KEY) ?? "null")).toEqual(config);
    expect(localStorage.getItem(LEGACY_LOCALE_KEY)).toBeNull();
    expect(localStorage.getItem(LEGACY_FAVORITES_KEY)).toBeNull();
  });

  test("with nothing stored the defaults are given and nothing is written", () => {
    localStorage.setItem(LEGACY_FAVORITES_KEY, "not json");
    expect(readBrowserAppConfig()).toEqual(defaultAppConfig());
    expect(localStorage.getItem(APP_CONFIG_KEY)).toBeNull();
  });

  test.each([
    ["a stored record has each field cleaned", '{"windowCloseBehavior":"x","launchOnStartup":true,"favoriteEffectIds":[" a ", 1, " a "],"localePreference":3}',
      { ...defaultAppConfig(), launchOnStartup: true, favoriteEffectIds: [" a ", " a "] }],
    ["a JSON value that is not an object gives the defaults", "[1,2]", defaultAppConfig()],
  ])("%s", (_name, text, want) => {
    localStorage.setItem(APP_CONFIG_KEY, text);
    expect(readBrowserAppConfig()).toEqual(want);
  });

  test("a stored record that is not JSON counts as missing, so the older keys are migrated", () => {
    localStorage.setItem(APP_CONFIG_KEY, "{broken");
    localStorage.setItem(LEGACY_LOCALE_KEY, "tr");
    expect(readBrowserAppConfig().localePreference).toBe("tr");
    expect(JSON.parse(localStorage.getItem(APP_CONFIG_KEY) ?? "{}").localePreference).toBe("tr");
  });

  test("writing stores the cleaned record in the key order of the record", () => {
    localStorage.setItem(LEGACY_LOCALE_KEY, "de");
    const written = writeBrowserAppConfig({ favoriteEffectIds: ["x"], windowCloseBehavior: "exit_app", extra: 1 });
    expect(localStorage.getItem(APP_CONFIG_KEY)).toBe(
      '{"windowCloseBehavior":"exit_app","launchOnStartup":false,"unpinnedExtensionPageIds":[],"localePreference":"","favoriteEffectIds":["x"]}',
    );
    expect(written.favoriteEffectIds).toEqual(["x"]);
    expect(localStorage.getItem(LEGACY_LOCALE_KEY)).toBeNull();
  });
});

describe("launch options in Browser mode", () => {
  test.each([
    ["", false],
    ["?watermark", true],
    ["?showWatermark=YES", true],
    ["?show-watermark=%20on%20", true],
    ["?watermark=nope", false],
    ["?show-watermark=0&watermark=1", false],
    ["?watermark=1&show-watermark=0", false],
  ])("%s gives showWatermark %s", (search, want) => {
    expect(browserLaunchOptions(search)).toEqual({ showWatermark: want });
  });
});
