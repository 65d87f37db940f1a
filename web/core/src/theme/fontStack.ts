// The pages' text font is a list of families, the first of them installed wins. WebKit looks the
// families up again for every size and weight that the page's text comes in, and a family the
// system lacks costs a fontconfig search each time (some 1.5 ms here): the full page's first
// layout took 15 to 40 ms longer for the two Windows families and Inter that a Linux desktop
// rarely has. The list is therefore narrowed once at start to the families this system has (each
// looked up once, by the width of a text drawn in it); the text keeps its font.

const GENERIC_FAMILIES = new Set([
  "serif",
  "sans-serif",
  "monospace",
  "cursive",
  "fantasy",
  "system-ui",
  "ui-serif",
  "ui-sans-serif",
  "ui-monospace",
  "ui-rounded",
  "emoji",
  "math",
  "fangsong",
]);

const SAMPLE = "mmmmmmmmmmlli WQ@#0";

/** The width of SAMPLE drawn in `font` (a CSS font shorthand). */
export type MeasureText = (font: string) => number;

/** The families of a CSS font-family list, unquoted, in order. */
export function fontFamilies(list: string): string[] {
  return list
    .split(",")
    .map((family) => family.trim().replace(/^(["'])(.*)\1$/, "$2").trim())
    .filter((family) => family !== "");
}

function quoted(family: string): string {
  return GENERIC_FAMILIES.has(family) ? family : `"${family.replace(/["\\]/g, "\\$&")}"`;
}

/**
 * The list without the named families that the system lacks: a family is taken as missing when
 * text drawn in it measures the same as in the list's first generic family (what the text gets
 * when no named family is there, and a font the page loads anyway). Everything from that generic
 * family on stays (nothing after it is ever looked up); a list without one stays as it is.
 */
export function installedFontList(list: string, measure: MeasureText): string {
  const families = fontFamilies(list);
  const generic = families.findIndex((family) => GENERIC_FAMILIES.has(family));
  if (generic < 0) return list;
  const fallback = families[generic]!;
  const width = measure(`72px ${fallback}`);
  const kept = families
    .slice(0, generic)
    .filter((family) => measure(`72px ${quoted(family)}, ${fallback}`) !== width)
    .concat(families.slice(generic));
  return kept.map(quoted).join(", ");
}

function canvasMeasure(): MeasureText | null {
  try {
    const context = globalThis.document?.createElement("canvas").getContext("2d");
    if (!context) return null;
    return (font) => {
      context.font = font;
      return context.measureText(SAMPLE).width;
    };
  } catch {
    return null;
  }
}

/**
 * Narrows the font list in the custom property `property` of the document's root (as the style
 * sheets set it) to its installed part (as installedFontList), where the page can measure text.
 */
export function applyInstalledFonts(property: string): void {
  const root = globalThis.document?.documentElement;
  const measure = canvasMeasure();
  if (!root || !measure) return;
  const list = getComputedStyle(root).getPropertyValue(property).trim();
  if (list === "") return;
  const installed = installedFontList(list, measure);
  if (installed !== "") root.style.setProperty(property, installed);
}
