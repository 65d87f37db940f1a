// @vitest-environment happy-dom
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, test, vi } from "vitest";
import { PAGE_MOVE_MS, PageTransition } from "./PageTransition";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const slot = () => document.querySelector(".slot") as HTMLElement;

describe("page transitions", () => {
  test("the old page leaves completely before the new one enters, in the direction of the order", () => {
    vi.useFakeTimers();
    const page = (key: string, direction: number) => (
      <PageTransition pageKey={key} direction={direction} className="slot">
        <span>{key}</span>
      </PageTransition>
    );
    const view = render(page("home", 1));
    expect(slot().textContent).toBe("home");

    view.rerender(page("settings", 1));
    expect(slot().textContent).toBe("home");
    expect(slot().className).toContain("leave-up");
    act(() => vi.advanceTimersByTime(PAGE_MOVE_MS));
    expect(slot().textContent).toBe("settings");
    expect(slot().className).toContain("enter-up");

    view.rerender(page("home", -1));
    expect(slot().className).toContain("leave-down");
    act(() => vi.advanceTimersByTime(PAGE_MOVE_MS));
    expect(slot().textContent).toBe("home");
    expect(slot().className).toContain("enter-down");
  });

  test("a page that changes again while the old one leaves shows the newest page", () => {
    vi.useFakeTimers();
    const page = (key: string) => (
      <PageTransition pageKey={key} direction={1} className="slot">
        <span>{key}</span>
      </PageTransition>
    );
    const view = render(page("a"));
    view.rerender(page("b"));
    view.rerender(page("c"));
    act(() => vi.advanceTimersByTime(PAGE_MOVE_MS));
    expect(slot().textContent).toBe("c");
  });
});
