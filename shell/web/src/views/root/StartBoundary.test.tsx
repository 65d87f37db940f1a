// @vitest-environment happy-dom
// A first render that fails leaves the bare root view, not a blank page.
import { cleanup, render, screen } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, expect, test, vi } from "vitest";
import type { FakeCore } from "@velkora/web-core/test/fakeCore";
import { startStandInCore, stopStandInCore } from "../../test/standInCore";
import { StartBoundary } from "./StartBoundary";

let core: FakeCore;
beforeAll(async () => {
  core = await startStandInCore();
});
afterAll(() => stopStandInCore(core));
afterEach(cleanup);

function FailingProvider(): never {
  throw new Error("the theme could not be made");
}

test("a failing provider gives way to the root view alone, and the failure is told on the console", async () => {
  const console = vi.spyOn(globalThis.console, "error").mockImplementation(() => undefined);
  render(
    <StartBoundary>
      <FailingProvider />
    </StartBoundary>,
  );
  expect(await screen.findByRole("button", { name: "Minimize" })).toBeTruthy();
  expect(document.querySelector(".root-view")).not.toBeNull();
  expect(console.mock.calls.some(([text]) => text === "[bootstrap] Failed to start app")).toBe(true);
});
