// @vitest-environment happy-dom
import { ChakraProvider } from "@chakra-ui/react";
import { cleanup, render } from "@testing-library/react";
import { afterEach, expect, test } from "vitest";
import { createRequire } from "node:module";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { KIT_SYSTEM_MODULE, kitGlobalCss, withoutKitGlobalStyles } from "./kitGlobalCss";
import { kitSystem, pageSystem } from "./system";

// What the kit's provider inserted for its global styles, in order.
function insertedGlobalRules(): string {
  return [...document.head.querySelectorAll("style[data-emotion^='css-global']")].map((tag) => tag.textContent).join("");
}

afterEach(() => {
  cleanup();
  for (const tag of document.head.querySelectorAll("style[data-emotion]")) tag.remove();
});

test("the built sheet holds the very rules that the kit's provider inserts for the global styles", () => {
  const system = kitSystem();
  render(
    <ChakraProvider value={system}>
      <div />
    </ChakraProvider>,
  );
  const inserted = insertedGlobalRules();
  // The reset, the base styles and the theme's variables, the kit's semantic ones with their light
  // values on the root, and no rule for the kit's dark class, which the pages never set.
  for (const part of [
    "@layer reset{",
    "@layer base{",
    "@layer tokens{",
    "--chakra-colors-accent-solid:var(--accent-color)",
    "--chakra-colors-bg-error:var(--chakra-colors-red-50)",
    "--chakra-shadows-xs:0px 1px 2px",
  ])
    expect(inserted).toContain(part);
  expect(inserted).not.toContain(".dark");
  expect(kitGlobalCss(system).replaceAll("\n", "")).toBe(inserted);
});

test("the pages' system styles the kit's parts and the pages' props as the system of the built sheet", () => {
  const system = kitSystem();
  const styles = { color: "fg.muted", bg: "bg.error", p: "2", shadow: "md", rounded: "l2", _hover: { bg: "red.500" } };
  expect(pageSystem.css(styles)).toEqual(system.css(styles));
  for (const recipe of ["button", "input", "spinner"])
    expect(pageSystem.getRecipe(recipe)).toEqual(system.getRecipe(recipe));
  for (const recipe of ["dialog", "menu", "slider", "switch", "toast", "tooltip"])
    expect(pageSystem.getSlotRecipe(recipe)).toEqual(system.getSlotRecipe(recipe));
  expect(pageSystem.token("colors.fg.muted")).toBe(system.token("colors.fg.muted"));
  expect(pageSystem._global).toEqual([]);
});

test("given the pages' system, the provider inserts nothing of those styles but the order of the layers", () => {
  render(
    <ChakraProvider value={pageSystem}>
      <div />
    </ChakraProvider>,
  );
  expect(insertedGlobalRules()).toBe("@layer reset,base,tokens,recipes;");
});

test("the pages' build bundles the installed kit's system module without its global styles, and stops on another", () => {
  // The kit's own module, next to its package's CommonJS entry.
  const entry = createRequire(import.meta.url).resolve("@chakra-ui/react");
  const path = join(dirname(entry), "..", "esm", "styled-system", "system.js");
  expect(KIT_SYSTEM_MODULE.test(path)).toBe(true);
  const source = readFileSync(path, "utf8");
  const bundled = withoutKitGlobalStyles(source);
  expect(bundled).toContain("const _global = [];");
  expect(bundled).not.toContain("getTokenCss()]");
  expect(bundled.split("\n")).toHaveLength(source.split("\n").length);
  expect(() => withoutKitGlobalStyles(source.replace("getTokenCss()]", "getTokenCss(), more()]"))).toThrow(
    "makes its global styles otherwise",
  );
});
