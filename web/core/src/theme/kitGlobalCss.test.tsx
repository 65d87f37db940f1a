// @vitest-environment happy-dom
import { ChakraProvider } from "@chakra-ui/react";
import { cleanup, render } from "@testing-library/react";
import { afterEach, expect, test } from "vitest";
import { kitGlobalCss } from "./kitGlobalCss";
import { pageSystem, system } from "./system";

// What the kit's provider inserted for its global styles, in order.
function insertedGlobalRules(): string {
  return [...document.head.querySelectorAll("style[data-emotion^='css-global']")].map((tag) => tag.textContent).join("");
}

afterEach(() => {
  cleanup();
  for (const tag of document.head.querySelectorAll("style[data-emotion]")) tag.remove();
});

test("the built sheet holds the very rules that the kit's provider inserts for the global styles", () => {
  render(
    <ChakraProvider value={system}>
      <div />
    </ChakraProvider>,
  );
  const inserted = insertedGlobalRules();
  // The reset, the base styles and the theme's variables, the dark scheme's among them.
  for (const part of ["@layer reset{", "@layer base{", "@layer tokens{", "--chakra-colors-accent-solid:var(--accent-color)", ".dark"])
    expect(inserted).toContain(part);
  expect(kitGlobalCss(system).replaceAll("\n", "")).toBe(inserted);
});

test("given the pages' system, the provider inserts nothing of those styles but the order of the layers", () => {
  render(
    <ChakraProvider value={pageSystem}>
      <div />
    </ChakraProvider>,
  );
  expect(insertedGlobalRules()).toBe("@layer reset,base,tokens,recipes;");
});
