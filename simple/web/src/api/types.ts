// The records the simple interface exchanges with the shell; the core's records are shared with
// the full interface.
import type { WindowCloseBehavior } from "@velkora/web-core/api/types";

export type {
  AudioDeviceInfo,
  AudioDeviceStateDto,
  BrightnessStateDto,
  CaptureMethod,
  ColorParamDto,
  Color,
  DeviceDto,
  DisplayInfo,
  EffectDto,
  EffectParamDto,
  EffectStateDto,
  LocalizedText,
  ManifestDependency,
  ManifestSelectOption,
  MultiColorParamDto,
  OutputCapabilities,
  OutputDto,
  PowerStateDto,
  RangeSliderParamDto,
  Scope,
  ScreenRegion,
  ScreenStateDto,
  SegmentDefinition,
  SegmentDto,
  SelectParamDto,
  SelectedScreenRegion,
  ShortcutConfigDto,
  SliderParamDto,
  SystemInfo,
  ToggleParamDto,
  WindowCloseBehavior,
} from "@velkora/web-core/api/types";
export { WINDOW_CLOSE_BEHAVIORS } from "@velkora/web-core/api/types";
export type { UpdateInfo } from "@velkora/web-core/api/updateCheck";

/** The shell settings the simple shell keeps for its page. */
export interface AppConfig {
  windowCloseBehavior: WindowCloseBehavior;
  launchOnStartup: boolean;
}

