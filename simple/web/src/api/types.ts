// The records the simple interface exchanges with the shell; the core's records are shared with
// the full interface.
import type { WindowCloseBehavior } from "@velkora/web/api/types";

export type {
  AudioDeviceInfo,
  AudioDeviceStateDto,
  CaptureMethod,
  Color,
  DeviceDto,
  DisplayInfo,
  EffectDto,
  LocalizedText,
  Scope,
  ScreenRegion,
  ScreenStateDto,
  SegmentDefinition,
  SelectedScreenRegion,
  ShortcutConfigDto,
  SystemInfo,
  WindowCloseBehavior,
} from "@velkora/web/api/types";
export { WINDOW_CLOSE_BEHAVIORS } from "@velkora/web/api/types";

/** The shell settings the simple shell keeps for its page. */
export interface AppConfig {
  windowCloseBehavior: WindowCloseBehavior;
  launchOnStartup: boolean;
}

/** A known newer version of the application. */
export interface UpdateInfo {
  version: string;
  releaseNotes: string;
  downloadUrl?: string;
  forceUpdate?: boolean;
}
