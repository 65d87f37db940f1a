// @vitest-environment happy-dom
// The capture sources against a stand-in core: the screen state and the display list load apart,
// so that displays the core cannot list leave the screen state and the audio in place, with the
// reason; a change the core took whose state then cannot be read back is logged as a failed read,
// and a refused change as a failed change.
import { act, renderHook, waitFor } from "@testing-library/react";
import { afterAll, beforeAll, expect, test, vi } from "vitest";
import { logger } from "../../../api";
import { AUDIO_DEVICES, AUDIO_STATE, DISPLAY, NO_DISPLAY_ERROR, SCREEN_STATE, scopeErrorEntries } from "@velkora/web-core/test/sourceStates";
import type { FakeCore } from "@velkora/web-core/test/fakeCore";
import { requestCursor, roundTrip, startStandInCore, stopStandInCore } from "../../../test/standInCore";
import { useSourceStates } from "./useSourceStates";

let core: FakeCore;
beforeAll(async () => {
  core = await startStandInCore();
});
afterAll(() => stopStandInCore(core));
const requests = requestCursor(() => core);

test.each([
  ["both answer", SCREEN_STATE, [DISPLAY], { screen: SCREEN_STATE, displays: [DISPLAY], displaysError: null }, []],
  [
    "the displays cannot be listed",
    SCREEN_STATE,
    new Error(NO_DISPLAY_ERROR),
    { screen: SCREEN_STATE, displays: [], displaysError: NO_DISPLAY_ERROR },
    [["scope.screenIndex.load_failed", NO_DISPLAY_ERROR]],
  ],
  [
    "the screen state cannot be read",
    new Error("No such scope"),
    [DISPLAY],
    { screen: null, displays: [], displaysError: null },
    [["scope.screenIndex.load_failed", "No such scope"]],
  ],
] as const)("screen load where %s; the audio loads all the same", async (_name, state, displays, want, logged) => {
  const error = vi.spyOn(logger, "error");
  error.mockClear();
  requests.skipAll();
  const hook = renderHook(() => useSourceStates({ port: "lamp" }, true, true));
  const answer = async (method: string, value: unknown) => {
    const { id } = await requests.next(method);
    if (value instanceof Error) core.fail(id, value.message);
    else core.reply(id, value);
  };
  await answer("get_scope_screen_state", state);
  await answer("get_displays", displays);
  await answer("get_scope_audio_device_index", AUDIO_STATE);
  await answer("get_audio_devices", AUDIO_DEVICES);
  await waitFor(() => expect(hook.result.current.audio).toEqual(AUDIO_STATE));
  await roundTrip(core);
  const { screen, displays: listed, displaysError } = hook.result.current;
  expect({ screen, displays: listed, displaysError }).toEqual(want);
  expect(hook.result.current.audioDevices).toHaveLength(1);
  expect(scopeErrorEntries(error.mock.calls)).toEqual(logged);
  hook.unmount();
});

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
