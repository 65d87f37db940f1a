// @vitest-environment happy-dom
// The capture sources against a stand-in core: a change the core took whose state then cannot be
// read back is logged as a failed read, and a refused change as a failed change.
import { act, renderHook } from "@testing-library/react";
import { afterAll, beforeAll, expect, test, vi } from "vitest";
import { logger } from "../../../api";
import type { FakeCore } from "@velkora/web-core/test/fakeCore";
import { requestCursor, startStandInCore, stopStandInCore } from "../../../test/standInCore";
import { useSourceStates } from "./useSourceStates";

let core: FakeCore;
beforeAll(async () => {
  core = await startStandInCore();
});
afterAll(() => stopStandInCore(core));
const requests = requestCursor(() => core);

test.each([
  ["screen index", "set_scope_screen_index", "get_scope_screen_state", "scope.screenIndex", (s: ReturnType<typeof useSourceStates>) => s.setScreenIndex(1)],
  ["screen region", "set_scope_screen_region", "get_scope_screen_state", "scope.screenRegion", (s: ReturnType<typeof useSourceStates>) => s.setScreenRegion({ kind: "top" })],
  ["audio device", "set_scope_audio_device_index", "get_scope_audio_device_index", "scope.audioDeviceIndex", (s: ReturnType<typeof useSourceStates>) => s.setAudioDeviceIndex(2)],
] as const)("the %s: a failed read-back is a failed read, a refused change a failed change", async (_name, set, read, entry, change) => {
  const error = vi.spyOn(logger, "error");
  const hook = renderHook(() => useSourceStates({ port: "lamp" }, false, false));
  requests.skipAll();
  let done!: Promise<void>;
  act(() => {
    done = change(hook.result.current);
  });
  core.reply((await requests.next(set)).id, null);
  core.fail((await requests.next(read)).id, "capture unavailable");
  await act(() => done);
  const load = read === "get_scope_audio_device_index" ? "scope.audioDeviceIndex.load_failed" : "scope.screenIndex.load_failed";
  expect(error.mock.calls.map(([message]) => message).filter((message) => message.startsWith("scope."))).toEqual([load]);

  error.mockClear();
  act(() => {
    done = change(hook.result.current);
  });
  core.fail((await requests.next(set)).id, "refused");
  await act(() => done);
  expect(error.mock.calls.map(([message]) => message).filter((message) => message.startsWith("scope."))).toEqual([`${entry}.set_failed`]);
  hook.unmount();
});
