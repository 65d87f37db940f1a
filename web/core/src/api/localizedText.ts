import type { LocalizedText } from "./types";

/**
 * The text of a plugin's `LocalizedText` for a locale: the locale's own text, else the en-US one,
 * else the first given, else the raw text. An empty text counts as given.
 */
export function resolveLocalizedText(text: LocalizedText | null | undefined, locale: string): string {
  if (!text) return "";
  const byLocale = text.byLocale ?? {};
  const own = (key: string) => Object.prototype.hasOwnProperty.call(byLocale, key) && typeof byLocale[key] === "string";
  if (own(locale)) return byLocale[locale] as string;
  if (own("en-US")) return byLocale["en-US"] as string;
  const first = Object.keys(byLocale).find(own);
  if (first !== undefined) return byLocale[first] as string;
  return text.raw ?? "";
}
