// The page's one API object: every call to the core and to the shell goes through it. A failed
// core operation is logged as "ipc.invoke_failed" (with the values worth logging) and passed on;
// shell commands give the shell's result or error text unchanged, and in Browser mode each of
// them has a fixed answer.
import { checkForUpdate } from "@velkora/web-core/api/updateCheck";
import { normalizeExternalUrl, openExternalUrl } from "@velkora/web-core/api/externalUrl";
import { scopeParams } from "@velkora/web-core/api/methods";
import { invokeShell, isInShell } from "@velkora/web-core/api/shell";
import { coreClient } from "./client";
import { loggedCoreCall } from "@velkora/web-core/api/coreCall";
import type { LogFields } from "./logger";
import type {
  AppConfig,
  AudioDeviceInfo,
  AudioDeviceStateDto,
  CaptureMethod,
  Color,
  DeviceDto,
  DisplayInfo,
  EffectDto,
  Scope,
  ScreenRegion,
  ScreenStateDto,
  SegmentDefinition,
  SelectedScreenRegion,
  ShortcutConfigDto,
  SystemInfo,
  WindowCloseBehavior,
} from "./types";

export { normalizeExternalUrl, openExternalUrl, scopeParams };

export const SWITCH_TO_ADVANCED_DESKTOP_ONLY = "Switch to advanced UI is only available in the desktop app";

function core<T>(method: string, params?: object, context?: LogFields): Promise<T> {
  return loggedCoreCall(method, context ?? {}, async () => (await coreClient().call(method, params as Record<string, unknown> | undefined)) as T);
}

const ignore = (): void => undefined;

/** A scope's members as they are sent and logged. */
const scoped = (scope: Scope): Record<string, unknown> => ({ ...scopeParams(scope) });

function shell<T>(command: string, args: Record<string, unknown> | undefined, fallback: () => Promise<T>): Promise<T> {
  return isInShell() ? invokeShell<T>(command, args ?? {}) : fallback();
}

export interface LedEditSession {
  port: string;
  outputId: string;
  sessionId: string;
}

export const api = {
  // ---- The core ----
  getDevices: () => core<DeviceDto[]>("get_devices"),
  getDevice: (port: string) => core<DeviceDto>("get_device", { port }, { port }),
  scanDevices: () => core("scan_devices").then(ignore),
  setDeviceNickname: ({ port, nickname }: { port: string; nickname: string | null }) =>
    core("set_device_nickname", { port, nickname }, { port, hasNickname: nickname !== null }).then(ignore),
  setOutputNickname: ({ port, outputId, nickname }: { port: string; outputId: string; nickname: string | null }) =>
    core("set_output_nickname", { port, outputId, nickname }, { port, outputId, hasNickname: nickname !== null }).then(
      ignore,
    ),
  getEffects: () => core<EffectDto[]>("get_effects"),
  getDisplays: () => core<DisplayInfo[]>("get_displays"),
  getAudioDevices: () => core<AudioDeviceInfo[]>("get_audio_devices"),
  getScopeScreenState: (scope: Scope) => core<ScreenStateDto>("get_scope_screen_state", scoped(scope), scoped(scope)),
  getScopeAudioDeviceIndex: (scope: Scope) =>
    core<AudioDeviceStateDto>("get_scope_audio_device_index", scoped(scope), scoped(scope)),
  setScopeScreenIndex: (request: Scope & { screenIndex: number }) => {
    const params = { ...scoped(request), screenIndex: request.screenIndex };
    return core("set_scope_screen_index", params, params).then(ignore);
  },
  setScopeScreenRegion: (request: Scope & { region: ScreenRegion }) => {
    const params = { ...scoped(request), region: request.region };
    return core("set_scope_screen_region", params, params).then(ignore);
  },
  setScopeAudioDeviceIndex: (request: Scope & { audioDeviceIndex: number }) => {
    const params = { ...scoped(request), audioDeviceIndex: request.audioDeviceIndex };
    return core("set_scope_audio_device_index", params, params).then(ignore);
  },
  setScopeEffect: (request: Scope & { effectId: string }) => {
    const params = { ...scoped(request), effectId: request.effectId };
    return core("set_scope_effect", params, params).then(ignore);
  },
  setScopePower: (request: Scope & { off: boolean }) => {
    const params = { ...scoped(request), off: request.off };
    return core("set_scope_power", params, params).then(ignore);
  },
  flipScopeLayout: (request: Scope & { axis: "horizontal" | "vertical" }) => {
    const params = { ...scoped(request), axis: request.axis };
    return core("flip_scope_layout", params, params).then(ignore);
  },
  updateScopeEffectParams: (request: Scope & { params: Record<string, unknown> }) =>
    core("update_scope_effect_params", { ...scoped(request), params: request.params }, scoped(request)).then(ignore),
  resetScopeEffectParams: (scope: Scope) =>
    core("reset_scope_effect_params", scoped(scope), scoped(scope)).then(ignore),
  setScopeBrightness: (request: Scope & { brightness: number }) => {
    const params = { ...scoped(request), brightness: request.brightness };
    return core("set_scope_brightness", params, params).then(ignore);
  },
  setOutputSegments: ({ port, outputId, segments }: { port: string; outputId: string; segments: SegmentDefinition[] }) =>
    core("set_output_segments", { port, outputId, segments }, { port, outputId }).then(ignore),
  beginLedEditPreview: ({ port, outputId, sessionId }: LedEditSession) =>
    core("begin_led_edit_preview", { port, outputId, sessionId }, { port, outputId, sessionId }).then(ignore),
  updateLedEditPreview: ({ port, outputId, sessionId, offset, colors }: LedEditSession & { offset: number; colors: Color[] }) =>
    core(
      "update_led_edit_preview",
      { port, outputId, sessionId, offset, colors },
      { port, outputId, offset, colors: colors.length },
    ).then(ignore),
  keepaliveLedEditPreview: ({ port, outputId, sessionId }: LedEditSession) =>
    core("keepalive_led_edit_preview", { port, outputId, sessionId }, { port, outputId, sessionId }).then(ignore),
  endLedEditPreview: ({ port, outputId, sessionId }: LedEditSession) =>
    core("end_led_edit_preview", { port, outputId, sessionId }, { port, outputId, sessionId }).then(ignore),
  getCaptureMaxPixels: () => core<number>("get_capture_max_pixels"),
  setCaptureMaxPixels: (maxPixels: number) =>
    core("set_capture_max_pixels", { maxPixels }, { maxPixels }).then(ignore),
  getCaptureFps: () => core<number>("get_capture_fps"),
  setCaptureFps: (fps: number) => core("set_capture_fps", { fps }, { fps }).then(ignore),
  getCaptureMethod: () => core<CaptureMethod>("get_capture_method"),
  setCaptureMethod: (method: CaptureMethod) => core("set_capture_method", { method }, { method }).then(ignore),
  getCoreConfigDir: () => core<string>("get_core_config_dir"),
  openCoreConfigDir: () => core("open_core_config_dir").then(ignore),
  getLinkedControl: () => core<{ enabled: boolean }>("get_linked_control").then((reply) => reply.enabled),
  setLinkedControl: (enabled: boolean, source?: Scope) => {
    const params: Record<string, unknown> = { enabled };
    if (source) {
      params.sourcePort = source.port;
      if (source.outputId !== undefined) params.outputId = source.outputId;
      if (source.segmentId !== undefined) params.segmentId = source.segmentId;
    }
    return core("set_linked_control", params, { enabled }).then(ignore);
  },
  setAllDevicesPower: (off: boolean) => core("set_all_devices_power", { off }, { off }).then(ignore),
  getShortcutsConfig: () => core<ShortcutConfigDto>("get_shortcuts_config"),
  setShortcutsConfig: (config: ShortcutConfigDto) => core<ShortcutConfigDto>("set_shortcuts_config", { config }),
  setLocale: (locale: string) => core("set_locale", { locale }).then(ignore),

  // ---- The shell ----
  getSystemInfo: () =>
    shell<SystemInfo>("get_system_info", undefined, async () => ({
      osPlatform: "unknown",
      osVersion: "unknown",
      osBuild: "unknown",
      arch: "unknown",
    })),
  getAppConfig: () =>
    shell<AppConfig>("get_app_config", undefined, async () => ({ windowCloseBehavior: "ask", launchOnStartup: false })),
  setAppConfig: (config: AppConfig) => shell<AppConfig>("set_app_config", { config }, async () => config),
  getShellConfigDir: () => shell<string | null>("get_shell_config_dir", undefined, async () => null),
  openShellConfigDir: () => shell<unknown>("open_shell_config_dir", undefined, async () => undefined).then(ignore),
  executeWindowCloseAction: (action: WindowCloseBehavior) =>
    shell<unknown>("execute_window_close_action", { action }, async () => undefined).then(ignore),
  switchToAdvancedUI: () =>
    shell<unknown>("switch_to_advanced_ui", undefined, async () => {
      throw new Error(SWITCH_TO_ADVANCED_DESKTOP_ONLY);
    }).then(ignore),
  selectScreenRegion: ({
    displayIndex,
    displayWidth,
    displayHeight,
  }: {
    displayIndex: number;
    displayWidth: number | null;
    displayHeight: number | null;
  }) =>
    shell<SelectedScreenRegion | null>(
      "select_screen_region",
      { displayIndex, displayWidth, displayHeight },
      async () => null,
    ),

  // ---- Elsewhere ----
  openExternalUrl,
  checkForUpdate,
};

export type Api = typeof api;
