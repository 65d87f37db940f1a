import { describe, expect, test } from "vitest";
import { checkMessages } from "../../scripts/check-messages";
import {
  catalogue,
  defaultLocale,
  localeDisplayName,
  supportedLocales,
  translate,
} from "./index";

describe("catalogue check", () => {
  test("the catalogue is sound: 8 tables × 418 keys with the English placeholders", () => {
    expect(checkMessages(catalogue)).toEqual([]);
  });

  test("finds a missing key, a changed placeholder, an extra key and a translated product name", () => {
    const broken: Record<string, Record<string, string>> = {};
    for (const [code, table] of Object.entries(catalogue)) broken[code] = { ...table };
    delete broken["ru"]!["home.noDevices"];
    broken["de"]!["sidebar.renameHint"] = "Leer lassen, um {nickname} zu verwenden";
    broken["tr"]!["home.extra"] = "fazla";
    broken["zh-CN"]!["app.title"] = "维尔科拉";
    broken["fr"]!["plugins.import.progress.retryPolicy.none"] = "Aucune";
    expect(checkMessages(broken)).toEqual([
      "de: sidebar.renameHint has placeholders {nickname}, expected {name}",
      "fr: plugins.import.progress.retryPolicy.none must be empty",
      "ru: missing home.noDevices",
      "tr: extra key home.extra",
      'zh-CN: app.title must be "Velkora"',
    ]);
  });
});

describe("locales", () => {
  test("the supported list is sorted by code in byte order, en-US the default", () => {
    expect(supportedLocales).toEqual(["de", "en-US", "es", "fr", "ru", "tr", "zh-CN", "zh-TW"]);
    expect(defaultLocale).toBe("en-US");
  });

  test.each([
    ["de", "Deutsch"],
    ["zh-TW", "繁體中文"],
    ["pt-BR", "pt-BR"],
    ["constructor", "constructor"],
  ])("display name of %s is %s", (code, name) => {
    expect(localeDisplayName(code)).toBe(name);
  });
});

describe("translate", () => {
  test.each([
    // own text, English fallback for an unknown locale, the key itself when no table has it
    ["de", "nav.settings", undefined, "Einstellungen"],
    ["pt-BR", "nav.settings", undefined, "Settings"],
    ["en-US", "no.such.key", undefined, "no.such.key"],
    ["de", "device.screenSource.effective", undefined, "device.screenSource.effective"],
    // names of the object prototype are not keys
    ["en-US", "constructor", undefined, "constructor"],
    ["__proto__", "toString", undefined, "toString"],
    // the empty text stays empty, in every locale
    ["zh-CN", "plugins.import.progress.retryPolicy.none", undefined, ""],
    ["en-US", "plugins.import.progress.retryPolicy.none", { count: 1 }, ""],
    // placeholders: filled, left as they are when not given, empty when given without value
    ["en-US", "sidebar.showLockedDevices", { count: 3 }, "Show 3 controlled device(s)"],
    ["en-US", "sidebar.showLockedDevices", undefined, "Show {count} controlled device(s)"],
    ["en-US", "sidebar.showLockedDevices", {}, "Show {count} controlled device(s)"],
    ["en-US", "sidebar.showLockedDevices", { count: undefined }, "Show  controlled device(s)"],
    ["en-US", "ledEdit.ledsCount", { count: 1 }, "1 LEDs"],
    ["en-US", "device.partiallyLockedWarning", { count: 2, total: 10 }, "2/10 LEDs controlled by {owners}"],
    // values are inserted as they are and never expanded again
    ["en-US", "plugins.delete.message", { name: `<b>"x"</b>` }, `Are you sure you want to delete "<b>"x"</b>"?`],
    ["en-US", "sidebar.quickAccessPin", { name: "{name}" }, "Pin {name}"],
    ["en-US", "plugins.market.installed", { name: "{version}", version: "1.0" }, "{version} 1.0 installed"],
  ])("%s %s %o → %j", (locale, key, values, want) => {
    expect(translate(locale, key, values)).toBe(want);
  });

  test("a placeholder that occurs twice is filled at each place", () => {
    // No catalogue text repeats a name; a key that no table holds is its own text.
    expect(translate("en-US", "x {a} y {a}", { a: 7 })).toBe("x 7 y 7");
  });

  test("every locale keeps the four numbers of the import summary", () => {
    const values = { completed: 5, total: 9, succeeded: 4, failed: 1 };
    for (const code of supportedLocales) {
      const text = translate(code, "plugins.import.progress.runningSummary", values);
      expect(text.match(/\d+/g)?.sort()).toEqual(["1", "4", "5", "9"]);
    }
  });
});
