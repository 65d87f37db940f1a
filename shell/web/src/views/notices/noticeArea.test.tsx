// @vitest-environment happy-dom
import { ChakraProvider } from "@chakra-ui/react";
import { act, render } from "@testing-library/react";
import { StrictMode } from "react";
import { afterEach, describe, expect, test } from "vitest";
import { pageSystem } from "../../theme";
import { NoticeArea } from "./NoticeArea";
import { dismissNotice, noticesSettled, showNotice, toaster } from "./toaster";

afterEach(() => {
  toaster.remove();
});

const shown = () => [...document.querySelectorAll("[data-notice-id]")].map((node) => node.textContent);

describe("the notice area", () => {
  test("a notice with an id is updated in place, dismissed, and can come straight back", async () => {
    const settle = () => act(() => noticesSettled());
    render(
      <StrictMode>
        <ChakraProvider value={pageSystem}>
          <NoticeArea />
        </ChakraProvider>
      </StrictMode>,
    );
    showNotice({ id: "n", type: "loading", title: "One" });
    showNotice({ id: "n", type: "loading", title: "Two" });
    await settle();
    expect(shown()).toEqual(["Two"]);
    // A dismissal and a new notice in the same turn: the dismissed one stays gone.
    dismissNotice("n");
    showNotice({ type: "success", title: "Done", duration: 100_000 });
    await settle();
    expect(shown()).toEqual(["Done"]);
    showNotice({ id: "n", type: "loading", title: "Three" });
    await settle();
    expect(shown()).toEqual(["Three", "Done"]);
  });
});
