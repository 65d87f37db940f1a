import { describe, expect, test } from "vitest";
import { checkCatalogue, placeholdersOf } from "./check";
import { catalogue, translateIn } from "./catalogue";
import { loadMessageTable, supportedLocales } from "./index";

describe("the message catalogue", () => {
  test("eight locales with the same 210 keys and the English placeholders", () => {
    expect(supportedLocales).toEqual(["de", "en-US", "es", "fr", "ru", "tr", "zh-CN", "zh-TW"]);
    expect(checkCatalogue(catalogue)).toEqual([]);
  });

  test("the page loads the same table for every locale, and none for a code without one", async () => {
    for (const code of supportedLocales) expect(await loadMessageTable(code)).toBe(catalogue[code]);
    await expect(loadMessageTable("pt-BR")).rejects.toThrow("No message table for pt-BR");
    await expect(loadMessageTable("toString")).rejects.toThrow("No message table for toString");
  });

  test("the check reports a missing key, a changed placeholder and an unknown key", () => {
    const en = catalogue["en-US"] as Record<string, string>;
    const broken = { ...catalogue, fr: { ...(catalogue.fr as Record<string, string>) } } as Record<string, Record<string, string>>;
    const fr = broken.fr as Record<string, string>;
    delete fr["nav.home"];
    fr["ledEdit.ledsLimit"] = "{count} / {maximum} LED";
    fr["nav.extra"] = "x";
    expect(checkCatalogue(broken)).toEqual([
      "fr: missing nav.home",
      "fr: ledEdit.ledsLimit has placeholders {count,maximum}, expected {count,max}",
      "fr: unknown key nav.extra",
    ]);
    expect(placeholdersOf(en["ledEdit.limitExceeded"] ?? "")).toEqual(["max", "name", "total"]);
  });

  test.each([
    ["all values", "en-US", "ledEdit.limitExceeded", { name: "Strip", total: 300, max: 256 }, "Strip total LEDs (300) exceeds limit (256)"],
    ["a value that is not passed stays as written", "en-US", "ledEdit.ledsLimit", { count: 3 }, "3 / {max} LEDs"],
    ["a value passed as undefined becomes empty", "en-US", "ledEdit.ledsLimit", { count: 3, max: undefined }, "3 /  LEDs"],
    ["a value is inserted as it is", "en-US", "device.effectFavoriteAdd", { name: "<b>{max}</b>" }, "Favorite <b>{max}</b>"],
    ["a key missing everywhere is the key", "de", "no.such.key", undefined, "no.such.key"],
    ["an unsupported locale reads English", "pt", "nav.home", undefined, "Home"],
  ])("%s", (_name, locale, key, values, expected) => {
    expect(translateIn(locale, key, values)).toBe(expected);
  });

  test("the shortcut errors show the error text in every locale", () => {
    for (const code of supportedLocales) {
      for (const key of ["settings.shortcuts.loadFailed", "settings.shortcuts.saveFailed"]) {
        const text = translateIn(code, key, { message: "Timed out" });
        expect(text, `${code} ${key}`).toContain("Timed out");
        expect(text).not.toContain("{message}");
      }
    }
  });
});
