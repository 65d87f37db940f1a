// The records both pages read from and send to the core, and the shell records both shells give.
// Device records keep the core's snake_case keys; plugin, start-up and shell records are
// camelCase, as they arrive.

// ---- Devices, outputs and segments ----

export const DEVICE_TYPES = [
  "Motherboard",
  "Dram",
  "Gpu",
  "Cooler",
  "LedStrip",
  "Keyboard",
  "Mouse",
  "MouseMat",
  "Headset",
  "HeadsetStand",
  "Gamepad",
  "Light",
  "Speaker",
  "Virtual",
  "Storage",
  "Case",
  "Microphone",
  "Accessory",
  "Keypad",
  "Laptop",
  "Monitor",
  "Unknown",
] as const;
export type DeviceType = (typeof DEVICE_TYPES)[number];

export const SEGMENT_TYPES = ["Single", "Linear", "Matrix", "Preset"] as const;
export type SegmentType = (typeof SEGMENT_TYPES)[number];

export interface Color {
  r: number;
  g: number;
  b: number;
}

export interface LocalizedText {
  raw: string;
  byLocale: Record<string, string>;
}

export interface MatrixMap {
  width: number;
  height: number;
  /** width × height cells, row after row; the LED index in the cell or -1. */
  map: number[];
}

export interface LayoutTransform {
  flip_horizontal: boolean;
  flip_vertical: boolean;
}

export interface OutputCapabilities {
  editable: boolean;
  min_total_leds: number;
  max_total_leds: number;
  allowed_total_leds: number[];
}

export interface EffectStateDto {
  selected_effect_id: string | null;
  effective_effect_id: string | null;
  effective_is_paused: boolean;
  effective_params: Record<string, unknown>;
}

export interface BrightnessStateDto {
  effective_value: number;
  is_following: boolean;
}

export interface PowerStateDto {
  effective_is_off: boolean;
}

export interface SegmentDto {
  id: string;
  name: string;
  segment_type: SegmentType;
  leds_count: number;
  matrix?: MatrixMap;
  image_url?: string;
  transform?: LayoutTransform;
  mode: EffectStateDto;
  brightness: BrightnessStateDto;
  power: PowerStateDto;
}

export interface OutputDto {
  id: string;
  name: string;
  nickname?: string;
  output_type: SegmentType;
  leds_count: number;
  matrix?: MatrixMap;
  transform?: LayoutTransform;
  capabilities: OutputCapabilities;
  segments: SegmentDto[];
  mode: EffectStateDto;
  brightness: BrightnessStateDto;
  power: PowerStateDto;
}

export interface AvailableControllerDto {
  id: string;
  name: LocalizedText;
}

export interface DeviceDto {
  port: string;
  id: string;
  name: string;
  model: string;
  description: string;
  serial_id: string;
  nickname?: string;
  device_type: DeviceType;
  image_url?: string;
  active_controller_id: string;
  controller_selection_mode: "auto" | "manual";
  available_controllers: AvailableControllerDto[];
  outputs: OutputDto[];
  mode: EffectStateDto;
  brightness: BrightnessStateDto;
  power: PowerStateDto;
}

/** What the page sends in `set_output_segments`. */
export interface SegmentDefinition {
  id: string;
  name: string;
  segment_type: SegmentType;
  leds_count: number;
  matrix?: MatrixMap;
  image_url?: string;
  transform?: LayoutTransform;
}

/** The scope whose setting is in force (`effective_from`). */
export interface ScopeDto {
  port: string;
  output_id?: string;
  segment_id?: string;
}

export interface LedLockDto {
  led_index: number;
  owner: string;
  color: Color;
}

export interface OutputLocksDto {
  port: string;
  output_id: string;
  locked_led_count: number;
  locked_leds: LedLockDto[];
}

/** The device, one output or one segment: the target of a scope operation. */
export interface Scope {
  port: string;
  outputId?: string;
  segmentId?: string;
}

// ---- Effects and sources ----

export interface ManifestSelectOption {
  label: LocalizedText;
  value: number;
}

export interface ManifestDependency {
  key?: string;
  equals?: unknown;
  notEquals?: unknown;
  behavior?: "disable" | "hide";
}

interface EffectParamBase {
  key: string;
  label: LocalizedText;
  group?: LocalizedText;
  dependency?: ManifestDependency;
}

export interface SliderParamDto extends EffectParamBase {
  type: "slider";
  min: number;
  max: number;
  step: number;
  default: number;
}

export interface RangeSliderParamDto extends EffectParamBase {
  type: "range-slider";
  min: number;
  max: number;
  step: number;
  default: [number, number];
}

export interface SelectParamDto extends EffectParamBase {
  type: "select";
  default: number;
  options: ManifestSelectOption[];
}

export interface ToggleParamDto extends EffectParamBase {
  type: "toggle";
  default: boolean;
}

export interface ColorParamDto extends EffectParamBase {
  type: "color";
  default: string;
}

export interface MultiColorParamDto extends EffectParamBase {
  type: "multi-color";
  default: string[];
  fixedCount?: number;
  minCount?: number;
  maxCount?: number;
}

export type EffectParamDto =
  | SliderParamDto
  | RangeSliderParamDto
  | SelectParamDto
  | ToggleParamDto
  | ColorParamDto
  | MultiColorParamDto;

export interface EffectDto {
  id: string;
  name: LocalizedText;
  description?: LocalizedText;
  group?: LocalizedText;
  icon: string | null;
  permissions?: string[];
  params: EffectParamDto[];
}

export type ScreenRegion =
  | { kind: "full" | "top" | "bottom" | "left" | "right" }
  | { kind: "custom"; x: number; y: number; width: number; height: number };

export interface ScreenStateDto {
  selected_index: number | null;
  effective_index: number;
  effective_from: ScopeDto;
  selected_region: ScreenRegion;
  effective_region: ScreenRegion;
}

export interface DisplayInfo {
  index: number;
  name: string;
  width: number;
  height: number;
  is_hdr: boolean;
}

export interface AudioDeviceStateDto {
  selected_index: number | null;
  effective_index: number;
  effective_from: ScopeDto;
}

/** The index of the system's default output in the audio device list. */
export const DEFAULT_AUDIO_OUTPUT_INDEX = 4294967295;

export interface AudioDeviceInfo {
  index: number;
  name: string;
  kind: "Input" | "Output";
  description?: string;
}

// ---- Plugins ----

export interface ControllerPluginDto {
  id: string;
  name: LocalizedText;
  enabled: boolean;
  description?: LocalizedText;
  version: string;
  publisher: string;
  license?: string;
  repository?: string;
  dataDir?: string;
  builtIn: boolean;
  reimportsOnRefresh: boolean;
}

export interface EffectPluginDto extends ControllerPluginDto {
  group?: LocalizedText;
  icon: string | null;
}

export interface ExtensionPageSource {
  type: "path" | "url";
  value: string;
}

export interface ExtensionPluginDto extends ControllerPluginDto {
  page?: ExtensionPageSource;
}

export interface PluginListDto {
  effects: EffectPluginDto[];
  controllers: ControllerPluginDto[];
  extensions: ExtensionPluginDto[];
}

export interface PackageImportCandidate {
  id: string;
  name: LocalizedText;
  description?: LocalizedText;
  pluginType: "effect" | "controller" | "extension";
  version: string;
  publisher: string;
}

export interface PackageImportResult {
  sessionId: string;
  sourceName: string;
  plugins: PackageImportCandidate[];
}

// ---- Start-up and settings ----

export type StartupPhaseState = "pending" | "running" | "complete" | "failed";

export interface StartupProgress {
  total: number;
  completed: number;
  succeeded: number;
  failed: number;
  supportsRetry: boolean;
  currentPluginId?: string;
  lastError?: unknown;
}

export interface StartupPhaseStatus {
  state: StartupPhaseState;
  detail?: string;
  progress?: StartupProgress;
}

export interface StartupStatus {
  plugins: StartupPhaseStatus;
  deviceDiscovery: StartupPhaseStatus;
  extensions: StartupPhaseStatus;
}

export const SHORTCUT_ACTIONS = [
  "turn_all_lights_on",
  "turn_all_lights_off",
  "toggle_all_lights",
  "increase_all_brightness",
  "decrease_all_brightness",
] as const;
export type ShortcutAction = (typeof SHORTCUT_ACTIONS)[number];

export interface ShortcutBindingDto {
  action: ShortcutAction;
  /** Absent (or sent as null) for an action without an accelerator. */
  accelerator?: string | null;
}

export interface ShortcutConfigDto {
  bindings: ShortcutBindingDto[];
}

export type CaptureMethod = "dxgi" | "gdi" | "graphics";

// ---- Events ----

export interface LedLocksChangedEvent {
  affectedPorts: string[];
  locks: OutputLocksDto[];
}

export interface DeviceLedUpdateEvent {
  port: string;
  colors: Color[];
}

export interface PluginImportProgressEvent {
  operation: string;
  progress: StartupProgress;
}

export type NotificationLevel = "info" | "success" | "warning" | "error";

export interface NotificationEvent {
  type: "oneshot" | "persistent";
  id?: string;
  title: string;
  description: string;
  level?: NotificationLevel | string;
}

export interface NotificationDismissEvent {
  id: string;
}

// ---- The shell's records ----

export interface CoreWsConnectionInfo {
  wsUrl: string;
}

export const WINDOW_CLOSE_BEHAVIORS = ["ask", "close_to_tray", "exit_app"] as const;
export type WindowCloseBehavior = (typeof WINDOW_CLOSE_BEHAVIORS)[number];

export interface SystemInfo {
  osPlatform: string;
  osVersion: string;
  osBuild: string;
  arch: string;
}

export interface SelectedScreenRegion {
  x: number;
  y: number;
  width: number;
  height: number;
}
