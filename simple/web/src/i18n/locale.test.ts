import { describe, expect, test } from "vitest";
import { chooseLocale } from "./locale";

describe("the page's locale", () => {
  test.each([
    ["a stored code, trimmed", " fr ", ["de-DE"], "fr"],
    ["a stored code in the wrong case: the browser decides", "en-us", ["ru-RU"], "ru"],
    ["nothing stored, an exact browser code", null, ["zh-TW"], "zh-TW"],
    ["a browser language with a region", null, ["de-AT"], "de"],
    ["zh-HK: the first Chinese code in sorted order", null, ["zh-HK"], "zh-CN"],
    ["en-GB", null, ["en-GB"], "en-US"],
    ["an unsupported language: English", null, ["pt-BR"], "en-US"],
    ["empty entries are skipped", "", ["", "  ", "tr"], "tr"],
    ["the first matching browser language wins", null, ["pt-BR", "es-MX", "fr"], "es"],
    ["no languages at all", null, [], "en-US"],
  ])("%s", (_name, stored, languages, expected) => {
    expect(chooseLocale(stored, languages)).toBe(expected);
  });
});
