import { describe, expect, test } from "vitest";
import { resolveLocalizedText } from "./localizedText";

describe("localized plugin texts", () => {
  test.each([
    ["the asked locale", { raw: "Wave", byLocale: { de: "Welle", "en-US": "Wave!" } }, "de", "Welle"],
    ["en-US when the locale has none", { raw: "Wave", byLocale: { fr: "Vague", "en-US": "Wave!" } }, "de", "Wave!"],
    ["the first text otherwise", { raw: "Wave", byLocale: { de: "Welle", fr: "Vague" } }, "tr", "Welle"],
    ["raw without any", { raw: "Wave", byLocale: {} }, "de", "Wave"],
    ["an empty text counts", { raw: "Wave", byLocale: { de: "" } }, "de", ""],
    ["an inherited name is not a text", { raw: "Wave", byLocale: {} }, "constructor", "Wave"],
  ])("%s", (_name, text, locale, want) => {
    expect(resolveLocalizedText(text, locale)).toBe(want);
  });
});
