// The core's methods, one row each: the params the page sends and the result it reads; and the
// events the core pushes with their data. Every call and every listener goes through these tables.
import type {
  AudioDeviceInfo,
  AudioDeviceStateDto,
  CaptureMethod,
  Color,
  DeviceDto,
  DeviceLedUpdateEvent,
  DisplayInfo,
  EffectDto,
  LedLocksChangedEvent,
  NotificationDismissEvent,
  NotificationEvent,
  OutputLocksDto,
  PackageImportResult,
  PluginImportProgressEvent,
  PluginListDto,
  ScreenRegion,
  ScreenStateDto,
  SegmentDefinition,
  ShortcutConfigDto,
  Scope,
  StartupStatus,
} from "./types";

type NoParams = Record<string, never>;

/** The scope keys of every scope method; `outputId` and `segmentId` are left out when absent. */
export interface ScopeParams {
  port: string;
  outputId?: string;
  segmentId?: string;
}

/** The scope keys of a record; `outputId` and `segmentId` only when present. */
export function scopeParams(scope: Scope): ScopeParams {
  const out: ScopeParams = { port: scope.port };
  if (scope.outputId !== undefined) out.outputId = scope.outputId;
  if (scope.segmentId !== undefined) out.segmentId = scope.segmentId;
  return out;
}

interface LedEditSessionParams {
  port: string;
  outputId: string;
  sessionId: string;
}

export interface CoreMethods {
  // Devices and outputs
  get_devices: { params: NoParams; result: DeviceDto[] };
  get_device: { params: { port: string }; result: DeviceDto };
  scan_devices: { params: NoParams; result: null };
  set_device_nickname: { params: { port: string; nickname: string | null }; result: null };
  set_output_nickname: { params: { port: string; outputId: string; nickname: string | null }; result: null };
  set_device_controller: { params: { port: string; controllerId: string | null }; result: null };
  get_led_locks: { params: { port?: string; outputId?: string }; result: OutputLocksDto[] };
  set_all_devices_power: { params: { off: boolean }; result: null };
  get_linked_control: { params: NoParams; result: { enabled: boolean } };
  set_linked_control: {
    params: { enabled: boolean; sourcePort?: string; outputId?: string; segmentId?: string };
    result: null;
  };
  // Effects and scope settings
  get_effects: { params: NoParams; result: EffectDto[] };
  set_scope_effect: { params: ScopeParams & { effectId: string }; result: null };
  set_scope_mode_paused: { params: ScopeParams & { paused: boolean }; result: null };
  set_scope_power: { params: ScopeParams & { off: boolean }; result: null };
  set_scope_brightness: { params: ScopeParams & { brightness: number }; result: null };
  flip_scope_layout: { params: ScopeParams & { axis: "horizontal" | "vertical" }; result: null };
  update_scope_effect_params: { params: ScopeParams & { params: Record<string, unknown> }; result: null };
  reset_scope_effect_params: { params: ScopeParams; result: null };
  get_scope_screen_state: { params: ScopeParams; result: ScreenStateDto };
  set_scope_screen_index: { params: ScopeParams & { screenIndex: number }; result: null };
  set_scope_screen_region: { params: ScopeParams & { region: ScreenRegion }; result: null };
  get_scope_audio_device_index: { params: ScopeParams; result: AudioDeviceStateDto };
  set_scope_audio_device_index: { params: ScopeParams & { audioDeviceIndex: number }; result: null };
  get_displays: { params: NoParams; result: DisplayInfo[] };
  get_audio_devices: { params: NoParams; result: AudioDeviceInfo[] };
  // LED layout and the edit preview
  set_output_segments: { params: { port: string; outputId: string; segments: SegmentDefinition[] }; result: null };
  begin_led_edit_preview: { params: LedEditSessionParams; result: null };
  update_led_edit_preview: { params: LedEditSessionParams & { offset: number; colors: Color[] }; result: null };
  keepalive_led_edit_preview: { params: LedEditSessionParams; result: null };
  end_led_edit_preview: { params: LedEditSessionParams; result: null };
  // Plugins
  get_plugins: { params: NoParams; result: PluginListDto };
  refresh_plugins: { params: NoParams; result: unknown };
  set_controller_plugins_enabled: { params: { pluginIds: string[]; enabled: boolean }; result: null };
  set_effect_plugins_enabled: { params: { pluginIds: string[]; enabled: boolean }; result: null };
  set_extension_plugins_enabled: { params: { pluginIds: string[]; enabled: boolean }; result: null };
  import_plugin_package: { params: { fileName: string; data: string }; result: PackageImportResult };
  install_plugins: { params: { sessionId: string; pluginIds: string[] }; result: unknown };
  cancel_plugin_import: { params: { sessionId: string }; result: null };
  delete_plugin: { params: { pluginId: string; deleteData: boolean }; result: null };
  reset_plugin: { params: { pluginId: string; resetData: boolean }; result: null };
  open_plugin_dir: { params: { pluginId?: string }; result: null };
  open_plugin_data_dir: { params: { pluginId: string }; result: null };
  get_startup_status: { params: NoParams; result: StartupStatus };
  // Core settings and locale
  get_capture_fps: { params: NoParams; result: number };
  set_capture_fps: { params: { fps: number }; result: null };
  get_capture_method: { params: NoParams; result: CaptureMethod };
  set_capture_method: { params: { method: CaptureMethod }; result: null };
  get_capture_max_pixels: { params: NoParams; result: number };
  set_capture_max_pixels: { params: { maxPixels: number }; result: null };
  get_shortcuts_config: { params: NoParams; result: ShortcutConfigDto };
  set_shortcuts_config: { params: { config: ShortcutConfigDto }; result: ShortcutConfigDto };
  get_core_config_dir: { params: NoParams; result: string };
  open_core_config_dir: { params: NoParams; result: null };
  set_locale: { params: { locale: string }; result: null };
}

export type CoreMethod = keyof CoreMethods;
export type MethodParams<M extends CoreMethod> = CoreMethods[M]["params"];
export type MethodResult<M extends CoreMethod> = CoreMethods[M]["result"];

/** The events the core pushes, with their data. */
export interface CoreEvents {
  "devices-changed": DeviceDto[];
  "led-locks-changed": LedLocksChangedEvent;
  "device-led-update": DeviceLedUpdateEvent;
  "plugins-changed": null;
  "startup-status-changed": StartupStatus;
  "plugin-import-progress": PluginImportProgressEvent;
  notification: NotificationEvent;
  "notification-dismiss": NotificationDismissEvent;
}

export type CoreEvent = keyof CoreEvents;
