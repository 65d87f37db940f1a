// The screen and audio states that the pages' tests of their sources have the stand-in core
// answer: a scope's screen state, one display, the audio state, and the error text of a core that
// cannot list the displays.
import type { AudioDeviceInfo, AudioDeviceStateDto, DisplayInfo, ScreenStateDto } from "../api/types";

export const SCREEN_STATE: ScreenStateDto = {
  selected_index: null,
  effective_index: 0,
  effective_from: { port: "lamp" },
  selected_region: { kind: "full" },
  effective_region: { kind: "top" },
};
export const DISPLAY: DisplayInfo = { index: 0, name: "Desk", width: 1920, height: 1080, is_hdr: false };
export const AUDIO_STATE: AudioDeviceStateDto = { selected_index: null, effective_index: 4294967295, effective_from: { port: "lamp" } };
export const AUDIO_DEVICES: AudioDeviceInfo[] = [{ index: 4294967295, name: "Default Output", kind: "Output" }];
export const NO_DISPLAY_ERROR = "Screen capture failed (XOpenDisplay): no display server";

/** The "scope." entries among the page log's error calls, each with its error's text. */
export function scopeErrorEntries(calls: readonly unknown[][]): unknown[][] {
  return calls
    .filter(([message]) => String(message).startsWith("scope."))
    .map(([message, , error]) => [message, error instanceof Error ? error.message : error]);
}
