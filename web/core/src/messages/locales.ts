// The name under which both interfaces' language selectors show each locale, in its own language.
export const LOCALE_DISPLAY_NAMES: Readonly<Record<string, string>> = Object.freeze({
  de: "Deutsch",
  "en-US": "English",
  es: "Español",
  fr: "Français",
  ru: "Русский",
  tr: "Türkçe",
  "zh-CN": "简体中文",
  "zh-TW": "繁體中文",
});
