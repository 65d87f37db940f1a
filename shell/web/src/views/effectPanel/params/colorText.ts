// Colour texts of effect parameters: how a text is read (white when it cannot be), the form that
// the controls send, and the short history of recently picked colours kept in local storage.
import { parseColor } from "@chakra-ui/react";

export type KitColor = ReturnType<typeof parseColor>;

export const WHITE = "#ffffff";
export const COLOR_HISTORY_KEY = "velkora-color-history";
export const COLOR_HISTORY_LIMIT = 7;

/** Trimmed; empty gives white; a text without "#" and without "(" gets "#" in front. */
export function normalizeColorText(text: unknown): string {
  const trimmed = typeof text === "string" ? text.trim() : "";
  if (trimmed === "") return WHITE;
  if (!trimmed.startsWith("#") && !trimmed.includes("(")) return `#${trimmed}`;
  return trimmed;
}

const HEX_FORM = /^#([0-9a-f]{3}|[0-9a-f]{4}|[0-9a-f]{6}|[0-9a-f]{8})$/i;
const FUNCTION_FORM = /^(rgba?|hsla?|hsba?)\(/i;

/** The colour of a parameter's text: hex (3, 4, 6 or 8 digits), rgb(a), hsl(a) or hsb(a); white otherwise. */
export function parseColorText(text: unknown): KitColor {
  const normalized = normalizeColorText(text);
  if (HEX_FORM.test(normalized) || FUNCTION_FORM.test(normalized)) {
    try {
      return parseColor(normalized);
    } catch {
      // not a colour after all
    }
  }
  return parseColor(WHITE);
}

/** The form a control sends: "#" and six upper-case hexadecimal digits, no alpha. */
export function colorHex(color: KitColor): string {
  return color.toString("hex").slice(0, 7).toUpperCase();
}

/** The six-digit upper-case form of a colour text (white when it cannot be read). */
export function colorTextHex(text: unknown): string {
  return colorHex(parseColorText(text));
}

function storage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

export function readColorHistory(): string[] {
  try {
    const text = storage()?.getItem(COLOR_HISTORY_KEY);
    if (text === null || text === undefined) return [];
    const value: unknown = JSON.parse(text);
    if (!Array.isArray(value)) return [];
    return value.slice(0, COLOR_HISTORY_LIMIT).map((entry) => String(entry));
  } catch {
    return [];
  }
}

/** Puts the colour (lower case) first, without its older copies, keeps 7, stores and gives the list. */
export function addToColorHistory(color: string, current: readonly string[] = readColorHistory()): string[] {
  const entry = color.toLowerCase();
  const next = [entry, ...current.filter((other) => other !== entry)].slice(0, COLOR_HISTORY_LIMIT);
  try {
    storage()?.setItem(COLOR_HISTORY_KEY, JSON.stringify(next));
  } catch {
    // a full or refused storage keeps the list for this page only
  }
  return next;
}
