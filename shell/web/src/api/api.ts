// The page's one API object: every call to the core and to the shell goes through it. Core
// operations log a failure once more as "ipc.invoke_failed" (bulky or private values left out)
// and pass the error on; shell commands pass the shell's result or error text on unchanged.
// In Browser mode every shell command has a substitute.
import { readBrowserAppConfig, writeBrowserAppConfig } from "./browserStorage";
import type { CallOptions } from "@velkora/web-core/api/client";
import { getCoreRpcClient } from "./client";
import { downloadMarketplacePlugin, getMarketplaceLatest, searchMarketplacePlugins } from "./marketplace";
import { browserLaunchOptions } from "./launchOptions";
import { loggedCoreCall } from "@velkora/web-core/api/coreCall";
import type { LogFields } from "@velkora/web-core/api/logger";
import { scopeParams, type CoreMethod, type MethodParams, type MethodResult } from "@velkora/web-core/api/methods";
import { normalizeExternalUrl, openExternalUrl } from "@velkora/web-core/api/externalUrl";
import { invokeShell, isInShell } from "@velkora/web-core/api/shell";
import type {
  AppConfig,
  CaptureMethod,
  Color,
  FrontendLaunchOptions,
  LayoutPreset,
  SaveLayoutPresetRequest,
  Scope,
  ScreenRegion,
  SegmentDefinition,
  SelectedScreenRegion,
  ShortcutConfigDto,
  SystemInfo,
  WindowCloseBehavior,
} from "./types";

export { normalizeExternalUrl, openExternalUrl, scopeParams };

export const DESKTOP_ONLY = {
  saveLayoutPreset: "Saving layout presets is only available in the desktop app",
  switchToSimpleUI: "Switch to simple UI is only available in the desktop app",
  extensionPages: "Extension pages are only available in the desktop app",
} as const;

async function core<M extends CoreMethod>(
  method: M,
  params?: MethodParams<M>,
  fields?: LogFields,
  options?: CallOptions,
): Promise<MethodResult<M>> {
  return loggedCoreCall(method, fields ?? params ?? {}, () => getCoreRpcClient().call(method, params, options));
}

/** The answer limit of the package import and install calls. */
export const PACKAGE_CALL_TIMEOUT_MS = 180_000;

const nothing = async (): Promise<void> => undefined;
const done = (): void => undefined;

export interface LedEditSession {
  port: string;
  outputId: string;
  sessionId: string;
}

const unknownSystem: SystemInfo = { osPlatform: "unknown", osVersion: "unknown", osBuild: "unknown", arch: "unknown" };

export const api = {
  // ---- Devices and outputs ----
  getDevices: () => core("get_devices"),
  getDevice: (port: string) => core("get_device", { port }),
  scanDevices: () => core("scan_devices").then(done),
  setDeviceNickname: ({ port, nickname }: { port: string; nickname: string | null }) =>
    core("set_device_nickname", { port, nickname }, { port, hasNickname: nickname !== null }).then(done),
  setOutputNickname: ({ port, outputId, nickname }: { port: string; outputId: string; nickname: string | null }) =>
    core("set_output_nickname", { port, outputId, nickname }, { port, outputId, hasNickname: nickname !== null }).then(
      done,
    ),
  setDeviceController: ({ port, controllerId }: { port: string; controllerId: string | null }) =>
    core("set_device_controller", { port, controllerId }).then(done),
  getLedLocks: (filter?: { port?: string; outputId?: string }) => {
    const params: { port?: string; outputId?: string } = {};
    if (filter?.port !== undefined) params.port = filter.port;
    if (filter?.outputId !== undefined) params.outputId = filter.outputId;
    return core("get_led_locks", params, {});
  },
  setAllDevicesPower: (off: boolean) => core("set_all_devices_power", { off }).then(done),
  getLinkedControl: () => core("get_linked_control").then((reply) => reply.enabled),
  setLinkedControl: (enabled: boolean, source?: Scope) => {
    const params: MethodParams<"set_linked_control"> = { enabled };
    if (source) {
      params.sourcePort = source.port;
      if (source.outputId !== undefined) params.outputId = source.outputId;
      if (source.segmentId !== undefined) params.segmentId = source.segmentId;
    }
    return core("set_linked_control", params).then(done);
  },

  // ---- Effects and scope settings ----
  getEffects: () => core("get_effects"),
  setScopeEffect: (request: Scope & { effectId: string }) =>
    core("set_scope_effect", { ...scopeParams(request), effectId: request.effectId }).then(done),
  setScopeModePaused: (request: Scope & { paused: boolean }) =>
    core("set_scope_mode_paused", { ...scopeParams(request), paused: request.paused }).then(done),
  setScopePower: (request: Scope & { off: boolean }) =>
    core("set_scope_power", { ...scopeParams(request), off: request.off }).then(done),
  setScopeBrightness: (request: Scope & { brightness: number }) =>
    core("set_scope_brightness", { ...scopeParams(request), brightness: request.brightness }).then(done),
  flipScopeLayout: (request: Scope & { axis: "horizontal" | "vertical" }) =>
    core("flip_scope_layout", { ...scopeParams(request), axis: request.axis }).then(done),
  updateScopeEffectParams: (request: Scope & { params: Record<string, unknown> }) =>
    core(
      "update_scope_effect_params",
      { ...scopeParams(request), params: request.params },
      { ...scopeParams(request) },
    ).then(done),
  resetScopeEffectParams: (scope: Scope) => core("reset_scope_effect_params", scopeParams(scope)).then(done),
  getScopeScreenState: (scope: Scope) => core("get_scope_screen_state", scopeParams(scope)),
  setScopeScreenIndex: (request: Scope & { screenIndex: number }) =>
    core("set_scope_screen_index", { ...scopeParams(request), screenIndex: request.screenIndex }).then(done),
  setScopeScreenRegion: (request: Scope & { region: ScreenRegion }) =>
    core("set_scope_screen_region", { ...scopeParams(request), region: request.region }).then(done),
  getScopeAudioDeviceIndex: (scope: Scope) => core("get_scope_audio_device_index", scopeParams(scope)),
  setScopeAudioDeviceIndex: (request: Scope & { audioDeviceIndex: number }) =>
    core("set_scope_audio_device_index", {
      ...scopeParams(request),
      audioDeviceIndex: request.audioDeviceIndex,
    }).then(done),
  getDisplays: () => core("get_displays"),
  getAudioDevices: () => core("get_audio_devices"),

  // ---- LED layout and the edit preview ----
  setOutputSegments: ({ port, outputId, segments }: { port: string; outputId: string; segments: SegmentDefinition[] }) =>
    core("set_output_segments", { port, outputId, segments }, { port, outputId }).then(done),
  beginLedEditPreview: ({ port, outputId, sessionId }: LedEditSession) =>
    core("begin_led_edit_preview", { port, outputId, sessionId }).then(done),
  updateLedEditPreview: ({ port, outputId, sessionId, offset, colors }: LedEditSession & { offset: number; colors: Color[] }) =>
    core(
      "update_led_edit_preview",
      { port, outputId, sessionId, offset, colors },
      { port, outputId, offset, colors: colors.length },
    ).then(done),
  keepaliveLedEditPreview: ({ port, outputId, sessionId }: LedEditSession) =>
    core("keepalive_led_edit_preview", { port, outputId, sessionId }).then(done),
  endLedEditPreview: ({ port, outputId, sessionId }: LedEditSession) =>
    core("end_led_edit_preview", { port, outputId, sessionId }).then(done),

  // ---- Plugins ----
  getPlugins: () => core("get_plugins"),
  refreshPlugins: () => core("refresh_plugins"),
  setControllerPluginsEnabled: ({ pluginIds, enabled }: { pluginIds: string[]; enabled: boolean }) =>
    core("set_controller_plugins_enabled", { pluginIds, enabled }, { pluginIdsCount: pluginIds.length, enabled }).then(
      done,
    ),
  setEffectPluginsEnabled: ({ pluginIds, enabled }: { pluginIds: string[]; enabled: boolean }) =>
    core("set_effect_plugins_enabled", { pluginIds, enabled }, { pluginIdsCount: pluginIds.length, enabled }).then(
      done,
    ),
  setExtensionPluginsEnabled: ({ pluginIds, enabled }: { pluginIds: string[]; enabled: boolean }) =>
    core("set_extension_plugins_enabled", { pluginIds, enabled }, { pluginIdsCount: pluginIds.length, enabled }).then(
      done,
    ),
  // A package travels whole in one request, so its import and install may take longer than other
  // calls; a session that the core opens after the page gave up waiting is ended again.
  importPluginPackage: ({ fileName, data }: { fileName: string; data: string }) =>
    core(
      "import_plugin_package",
      { fileName, data },
      { fileName, dataSize: data.length },
      {
        timeoutMs: PACKAGE_CALL_TIMEOUT_MS,
        onLateResult: (result) => {
          const sessionId = (result as { sessionId?: unknown } | null)?.sessionId;
          if (typeof sessionId === "string") void api.cancelPluginImport(sessionId).catch(() => undefined);
        },
      },
    ),
  installPlugins: ({ sessionId, pluginIds }: { sessionId: string; pluginIds: string[] }) =>
    core(
      "install_plugins",
      { sessionId, pluginIds },
      { pluginIdsCount: pluginIds.length },
      { timeoutMs: PACKAGE_CALL_TIMEOUT_MS },
    ),
  cancelPluginImport: (sessionId: string) => core("cancel_plugin_import", { sessionId }, {}).then(done),
  deletePlugin: (pluginId: string, deleteData: boolean) =>
    core("delete_plugin", { pluginId, deleteData }, { pluginId }).then(done),
  resetPlugin: (pluginId: string, resetData: boolean) =>
    core("reset_plugin", { pluginId, resetData }, { pluginId }).then(done),
  openPluginDir: () => core("open_plugin_dir").then(done),
  openPluginDirById: (pluginId: string) => core("open_plugin_dir", { pluginId }).then(done),
  openPluginDataDir: (pluginId: string) => core("open_plugin_data_dir", { pluginId }).then(done),
  getStartupStatus: () => core("get_startup_status"),

  // ---- Core settings and locale ----
  getCaptureFps: () => core("get_capture_fps"),
  setCaptureFps: (fps: number) => core("set_capture_fps", { fps }).then(done),
  getCaptureMethod: () => core("get_capture_method"),
  setCaptureMethod: (method: CaptureMethod) => core("set_capture_method", { method }).then(done),
  getCaptureMaxPixels: () => core("get_capture_max_pixels"),
  setCaptureMaxPixels: (maxPixels: number) => core("set_capture_max_pixels", { maxPixels }).then(done),
  getShortcutsConfig: () => core("get_shortcuts_config"),
  setShortcutsConfig: (config: ShortcutConfigDto) => core("set_shortcuts_config", { config }, {}),
  getCoreConfigDir: () => core("get_core_config_dir"),
  openCoreConfigDir: () => core("open_core_config_dir").then(done),
  setLocale: (locale: string) => core("set_locale", { locale }, {}).then(done),

  // ---- Shell commands ----
  getSystemInfo: (): Promise<SystemInfo> =>
    isInShell() ? invokeShell<SystemInfo>("get_system_info") : Promise.resolve({ ...unknownSystem }),
  getFrontendLaunchOptions: (): Promise<FrontendLaunchOptions> =>
    isInShell()
      ? invokeShell<FrontendLaunchOptions>("get_frontend_launch_options")
      : Promise.resolve(browserLaunchOptions(globalThis.location?.search ?? "")),
  getAppConfig: (): Promise<AppConfig> =>
    isInShell() ? invokeShell<AppConfig>("get_app_config") : Promise.resolve(readBrowserAppConfig()),
  setAppConfig: (config: AppConfig): Promise<AppConfig> =>
    isInShell() ? invokeShell<AppConfig>("set_app_config", { config }) : Promise.resolve(writeBrowserAppConfig(config)),
  getShellConfigDir: (): Promise<string | null> =>
    isInShell() ? invokeShell<string>("get_shell_config_dir") : Promise.resolve(null),
  openShellConfigDir: (): Promise<void> =>
    isInShell() ? invokeShell("open_shell_config_dir").then(done) : nothing(),
  scanLayoutPresets: (): Promise<LayoutPreset[]> =>
    isInShell() ? invokeShell<LayoutPreset[]>("scan_layout_presets") : Promise.resolve([]),
  saveLayoutPreset: (request: SaveLayoutPresetRequest): Promise<LayoutPreset> =>
    isInShell()
      ? invokeShell<LayoutPreset>("save_layout_preset", { request })
      : Promise.reject(new Error(DESKTOP_ONLY.saveLayoutPreset)),
  openLayoutsDir: (): Promise<void> => (isInShell() ? invokeShell("open_layouts_dir").then(done) : nothing()),
  executeWindowCloseAction: (action: WindowCloseBehavior): Promise<void> =>
    isInShell() ? invokeShell("execute_window_close_action", { action }).then(done) : nothing(),
  switchToSimpleUI: (): Promise<void> =>
    isInShell()
      ? invokeShell("switch_to_simple_ui").then(done)
      : Promise.reject(new Error(DESKTOP_ONLY.switchToSimpleUI)),
  resolveExtensionPageUrl: (extId: string, pagePath: string, locale?: string): Promise<string> => {
    if (!isInShell()) return Promise.reject(new Error(DESKTOP_ONLY.extensionPages));
    const args: Record<string, unknown> = { extId, pagePath };
    if (locale !== undefined) args.locale = locale;
    return invokeShell<string>("resolve_extension_page_url", args);
  },
  selectScreenRegion: ({
    displayIndex,
    displayWidth,
    displayHeight,
  }: {
    displayIndex: number;
    displayWidth?: number | null;
    displayHeight?: number | null;
  }): Promise<SelectedScreenRegion | null> =>
    isInShell()
      ? invokeShell<SelectedScreenRegion | null>("select_screen_region", {
          displayIndex,
          displayWidth: displayWidth ?? null,
          displayHeight: displayHeight ?? null,
        })
      : Promise.resolve(null),

  // ---- Marketplace registry ----
  getMarketplaceLatest,
  searchMarketplacePlugins,
  downloadMarketplacePlugin,

  // ---- Other ----
  openExternalUrl,
};

export type Api = typeof api;
