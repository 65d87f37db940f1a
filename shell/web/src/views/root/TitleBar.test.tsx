// @vitest-environment happy-dom
// The title bar in the shell on each system: the switch to the simple interface on Windows and
// Linux (where both interfaces are installed), not on macOS nor in Browser mode; window buttons
// named in the page's language.
import { cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, describe, expect, test, vi } from "vitest";
import { i18n } from "../../api";
import { PlatformProvider } from "@velkora/web-core/platform";
import { initEnglishMessages, renderThemed } from "../../test/standInCore";
import { NoticeArea, toaster } from "../notices";
import { TitleBar } from "./TitleBar";

beforeAll(initEnglishMessages);
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  toaster.remove();
});
afterAll(() => i18n.changeLanguage("en-US"));

function shellOn(platform: string, invoke: (command: string) => Promise<unknown> = async () => null) {
  const calls: string[] = [];
  vi.stubGlobal("__VELKORA__", {
    invoke: (command: string) => {
      calls.push(command);
      return invoke(command);
    },
    listen: async () => async () => undefined,
    os: { platform },
  });
  renderThemed(
    <PlatformProvider>
      <TitleBar />
      <NoticeArea />
    </PlatformProvider>,
  );
  return calls;
}

const switchButton = () => screen.queryByRole("button", { name: "Switch to Simple UI" });

describe("the switch to the simple interface", () => {
  test.each([
    ["linux", true],
    ["windows", true],
    ["macos", false],
  ])("on %s it is shown: %s", (platform, shown) => {
    shellOn(platform);
    expect(switchButton() !== null).toBe(shown);
  });

  test("is not shown in Browser mode", () => {
    renderThemed(
      <PlatformProvider>
        <TitleBar />
      </PlatformProvider>,
    );
    expect(switchButton()).toBeNull();
  });

  test("on Linux it asks the shell to switch; a refusal shows the shell's text and lets the user try again", async () => {
    const calls = shellOn("linux", async (command) => {
      if (command === "switch_to_simple_ui") throw "Simple UI executable not found: /usr/bin/velkora-simple";
      return null;
    });
    fireEvent.click(switchButton()!);
    expect(await screen.findByText("Simple UI executable not found: /usr/bin/velkora-simple")).toBeTruthy();
    await waitFor(() => expect(switchButton()!.getAttribute("style") ?? "").not.toContain("opacity"));
    fireEvent.click(switchButton()!);
    await waitFor(() => expect(calls.filter((command) => command === "switch_to_simple_ui")).toHaveLength(2));
  });
});

test("the window buttons are named in the page's language", async () => {
  shellOn("linux");
  await i18n.changeLanguage("de");
  expect(await screen.findByRole("button", { name: "Minimieren" })).toBeTruthy();
  expect(screen.getByRole("button", { name: "Maximieren" })).toBeTruthy();
  expect(screen.getByRole("button", { name: "Fenster schließen" })).toBeTruthy();
});
