// @vitest-environment happy-dom
// The update notices in the shell: a build without an update service asks nothing; with one, the
// start-up check's forced update opens its dialog, which opens only a download address on that
// same service, and an update that names another address cannot lock the page.
import { act, cleanup, fireEvent, render, waitFor } from "@testing-library/react";
import { ChakraProvider } from "@chakra-ui/react";
import { pageSystem } from "@velkora/web-core/theme/system";
import { I18nextProvider } from "react-i18next";
import { afterEach, beforeAll, expect, test, vi } from "vitest";
import { i18n, initLanguages } from "../i18n";
import { UpdateDialog, useUpdates, type UpdateState } from "./dialogs";

beforeAll(async () => {
  await initLanguages({ announce: async () => undefined, store: () => true, readStored: () => "en-US", browserLanguages: () => [], document });
});

afterEach(() => {
  cleanup();
  vi.unstubAllEnvs();
  vi.unstubAllGlobals();
});

/** The shell as the page sees it: it records every command and tells the version 3.0.1. */
function stubShell() {
  const commands: { command: string; args: unknown }[] = [];
  vi.stubGlobal("__VELKORA__", {
    os: { platform: "linux", family: "unix", type: "linux", arch: "x86_64", eol: "\n", exe_extension: "" },
    invoke: async (command: string, args: unknown) => {
      commands.push({ command, args });
      return command === "app.version" ? "3.0.1" : null;
    },
    listen: async () => async () => undefined,
  });
  return commands;
}

function renderUpdates() {
  const seen: { current: UpdateState | null } = { current: null };
  function Host() {
    const state = useUpdates();
    seen.current = state;
    return <UpdateDialog state={state} />;
  }
  render(
    <ChakraProvider value={pageSystem}>
      <I18nextProvider i18n={i18n}>
        <Host />
      </I18nextProvider>
    </ChakraProvider>,
  );
  return seen;
}

const answer = (data: object) => vi.fn(async () => Response.json({ success: true, data }));

test("without an update service no request is made and no check runs", async () => {
  vi.stubEnv("VITE_VELKORA_UPDATE_BASE_URL", "");
  stubShell();
  const fetch = answer({ hasUpdate: true, latestVersion: "9.0.0", forceUpdate: true });
  vi.stubGlobal("fetch", fetch);
  const state = renderUpdates();
  await waitFor(() => expect(state.current?.appVersion).toBe("3.0.1"));
  await act(async () => {
    await state.current?.check({ openDialog: true, toastNone: true, toastError: true, source: "manual" });
  });
  expect(state.current?.configured).toBe(false);
  expect(state.current?.checking).toBe(false);
  expect(fetch).not.toHaveBeenCalled();
  expect(document.querySelector('[data-dialog="update"]')).toBeNull();
});

test.each([
  ["on the service: the dialog is forced and opens it", "https://updates.example/dl/velkora-4.0.0.deb", true],
  ["elsewhere: the update is offered, not forced, and nothing is opened", "https://elsewhere.example/velkora.deb", false],
])("a forced update with its download %s", async (_name, downloadUrl, forced) => {
  vi.stubEnv("VITE_VELKORA_UPDATE_BASE_URL", "https://updates.example/velkora");
  const commands = stubShell();
  const fetch = answer({ hasUpdate: true, latestVersion: "4.0.0", log: "Fixes", downloadUrl, forceUpdate: true });
  vi.stubGlobal("fetch", fetch);
  const state = renderUpdates();
  await waitFor(() => expect(state.current?.update?.version).toBe("4.0.0"));
  expect(fetch).toHaveBeenCalledTimes(1);
  expect(String((fetch.mock.calls[0] as unknown[])[0])).toMatch(/^https:\/\/updates\.example\/velkora\/api\/update\/check\?appId=Velkora3&version=3\.0\.1&lang=en-US$/);
  expect(state.current?.update?.forceUpdate).toBe(forced);
  if (!forced) {
    // A normal update found at start shows no dialog.
    expect(document.querySelector('[data-dialog="update"]')).toBeNull();
    act(() => state.current?.setDialogOpen(true));
  }
  const dialog = await waitFor(() => {
    const element = document.querySelector('[data-dialog="update"]');
    expect(element).not.toBeNull();
    return element as HTMLElement;
  });
  expect(dialog.textContent).toContain("Version 4.0.0");
  const buttons = [...dialog.querySelectorAll("button")].map((button) => button.textContent);
  expect(buttons.includes("Maybe Later")).toBe(!forced);
  const updateNow = [...dialog.querySelectorAll("button")].find((button) => button.textContent === "Update Now") as HTMLButtonElement;
  fireEvent.click(updateNow);
  await waitFor(() => {
    const opened = commands.filter((entry) => entry.command === "opener.open_url").map((entry) => entry.args);
    expect(opened).toEqual(forced ? [{ url: downloadUrl }] : []);
  });
});
