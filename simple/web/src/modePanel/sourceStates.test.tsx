// @vitest-environment happy-dom
// The sources' states against a stand-in core: the screen state and the display list load apart,
// so that displays the core cannot list leave the screen state and the audio in place, with the
// reason; a screen state that cannot be read still hides the screen selectors.
import { configure, renderHook, waitFor } from "@testing-library/react";
import type { FakeCore } from "@velkora/web-core/test/fakeCore";
import { AUDIO_DEVICES, AUDIO_STATE, DISPLAY, NO_DISPLAY_ERROR, SCREEN_STATE, scopeErrorEntries } from "@velkora/web-core/test/sourceStates";
import { afterAll, beforeAll, expect, test, vi } from "vitest";
import { logger } from "../api/logger";
import { startAnsweringCore } from "../test/answeringCore";
import { useSourceStates } from "./Sources";

// A loaded machine (the whole suite in parallel) slows the page and the stand-in core down.
configure({ asyncUtilTimeout: 5_000 });

let core: FakeCore;
let answers: Record<string, unknown> = {};
beforeAll(async () => {
  core = await startAnsweringCore(() => answers);
});
afterAll(async () => {
  await core.stop();
});

test.each([
  ["both answer", SCREEN_STATE, [DISPLAY], { state: SCREEN_STATE, displays: [DISPLAY], displaysError: null }, []],
  [
    "the displays cannot be listed",
    SCREEN_STATE,
    new Error(NO_DISPLAY_ERROR),
    { state: SCREEN_STATE, displays: [], displaysError: NO_DISPLAY_ERROR },
    [["scope.screenIndex.load_failed", NO_DISPLAY_ERROR]],
  ],
  ["the screen state cannot be read", new Error("No such scope"), [DISPLAY], null, [["scope.screenIndex.load_failed", "No such scope"]]],
] as const)("screen load where %s; the audio loads all the same", async (_name, state, displays, want, logged) => {
  const error = vi.spyOn(logger, "error");
  error.mockClear();
  answers = {
    get_scope_screen_state: state,
    get_displays: displays,
    get_scope_audio_device_index: AUDIO_STATE,
    get_audio_devices: AUDIO_DEVICES,
  };
  const hook = renderHook(() => useSourceStates({ port: "lamp" }, true, true, true));
  await waitFor(() => {
    expect(hook.result.current.audio?.state).toEqual(AUDIO_STATE);
    expect(hook.result.current.screen).toEqual(want);
    expect(scopeErrorEntries(error.mock.calls)).toEqual(logged);
  });
  hook.unmount();
});
