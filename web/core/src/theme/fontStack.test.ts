import { expect, test } from "vitest";
import { fontFamilies, installedFontList, type MeasureText } from "./fontStack";

// A system with the given families: text drawn in one of them has a width of its own, else that
// of the generic family after it in the font shorthand.
function systemWith(installed: Record<string, number>): { measure: MeasureText; asked: string[] } {
  const asked: string[] = [];
  const generic: Record<string, number> = { "sans-serif": 500, serif: 480 };
  const measure: MeasureText = (font) => {
    asked.push(font);
    for (const family of fontFamilies(font.replace(/^72px /, ""))) {
      if (installed[family] !== undefined) return installed[family];
      if (generic[family] !== undefined) return generic[family];
    }
    return 490;
  };
  return { measure, asked };
}

const PAGE_FONTS = '"Segoe UI Variable", "Segoe UI", Inter, sans-serif';

test.each([
  ["none of the named families", {}, "sans-serif"],
  ["Inter only", { Inter: 530 }, '"Inter", sans-serif'],
  ["both Windows families", { "Segoe UI Variable": 520, "Segoe UI": 515 }, '"Segoe UI Variable", "Segoe UI", sans-serif'],
  // As wide as the fallback: the text would look the same without it.
  ["Inter as wide as the fallback", { Inter: 500 }, "sans-serif"],
])("the pages' font list keeps the installed families: %s", (_, installed, expected) => {
  const { measure } = systemWith(installed);
  expect(installedFontList(PAGE_FONTS, measure)).toBe(expected);
});

test("each family is drawn once, and nothing after the first generic family", () => {
  const { measure, asked } = systemWith({});
  expect(installedFontList("'Missing One', sans-serif, \"After\"", measure)).toBe('sans-serif, "After"');
  expect(asked).toEqual(["72px sans-serif", '72px "Missing One", sans-serif']);
  // Without a generic family there is no fallback to measure against: the list stays.
  expect(installedFontList('"Missing One", "Other"', measure)).toBe('"Missing One", "Other"');
});

test("family names are read unquoted", () => {
  expect(fontFamilies(` "Segoe UI Variable" , 'Segoe UI',Inter, sans-serif `)).toEqual([
    "Segoe UI Variable",
    "Segoe UI",
    "Inter",
    "sans-serif",
  ]);
});
