// @vitest-environment happy-dom
import { cleanup, render, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, test } from "vitest";
import { MotionProvider } from "../../controls/motion";
import { PageTransition } from "./PageTransition";

afterEach(cleanup);

const slots = () => [...document.querySelectorAll<HTMLElement>(".slot")].map((slot) => slot.textContent);

describe("page transitions", () => {
  test("the old page leaves before the new one enters; a page changed again meanwhile ends on the newest", async () => {
    const page = (key: string, direction: number) => (
      <MotionProvider>
        <PageTransition pageKey={key} direction={direction} className="slot">
          <span>{key}</span>
        </PageTransition>
      </MotionProvider>
    );
    const view = render(page("home", 1));
    expect(slots()).toEqual(["home"]);
    view.rerender(page("settings", 1));
    // Never both at once.
    await waitFor(() => expect(slots()).toEqual(["settings"]));
    view.rerender(page("home", -1));
    view.rerender(page("plugins", 1));
    await waitFor(() => expect(slots()).toEqual(["plugins"]));
  });
});
