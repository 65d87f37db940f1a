// @vitest-environment happy-dom
// The update check of a build that names no update-check service: nothing is asked of the
// network, neither at start nor on a manual check, and no failure is shown or logged.
import { act, renderHook, waitFor } from "@testing-library/react";
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterEach, beforeAll, expect, test, vi } from "vitest";
import { pageVersion } from "../../../../../web/core/pageConfig";
import { initEnglishMessages } from "../../test/standInCore";
import { useUpdateCheck } from "./hooks";
import { toaster } from "./toaster";

beforeAll(initEnglishMessages);
afterEach(() => {
  vi.unstubAllEnvs();
  toaster.remove();
});

test("without a service no request is made and nothing fails", async () => {
  vi.stubEnv("VITE_VELKORA_VERSION", "3.0.1");
  const fetch = vi.spyOn(globalThis, "fetch");
  const logged = vi.spyOn(console, "error").mockImplementation(() => undefined);
  const hook = renderHook(() => useUpdateCheck());
  await waitFor(() => expect(hook.result.current.appVersion).toBe("3.0.1"));
  expect(hook.result.current.configured).toBe(false);
  let found: unknown = "not run";
  await act(async () => {
    found = await hook.result.current.checkForUpdates({ showErrorToast: true, showNoUpdateToast: true, source: "manual" });
  });
  expect(found).toBeNull();
  expect(fetch).not.toHaveBeenCalled();
  expect(logged.mock.calls.map(([text]) => String(text)).filter((text) => text.includes("update.check_failed"))).toEqual([]);
  expect(toaster.getCount()).toBe(0);
  hook.unmount();
});

test("the page's version is the project's: the shells' version is the one its package names", () => {
  // The tests run in the page's folder, shell/web.
  const shellHeader = readFileSync(resolve(process.cwd(), "../context/app_context.hpp"), "utf8");
  const shellVersion = /inline constexpr const char\* version = "([^"]+)";/.exec(shellHeader)?.[1];
  expect(shellVersion).toBeDefined();
  expect(pageVersion(process.cwd())).toBe(shellVersion);
});
