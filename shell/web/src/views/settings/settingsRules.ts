// The rules of the settings page: the capture quality table and its snapping, the value texts of
// the capture sliders, and whether the core and the shell keep their settings in one folder.
import type { WindowCloseBehavior } from "../../api";

export interface QualityPreset {
  id: string;
  /** The fixed label; null for the row whose label is a catalogue text. */
  label: string | null;
  height: number;
  maxPixels: number;
  descriptionKey: string;
}

const row = (height: number): QualityPreset => ({
  id: `${height}p`,
  label: `${height}p`,
  height,
  maxPixels: Math.round((height * height * 16) / 9),
  descriptionKey: `settings.quality.preset.${height}p.description`,
});

export const QUALITY_PRESETS: readonly QualityPreset[] = Object.freeze([
  ...[18, 36, 45, 90, 180, 270, 360, 540, 720, 1080].map(row),
  { id: "original", label: null, height: 0, maxPixels: 0, descriptionKey: "settings.quality.preset.original.description" },
]);

export const DEFAULT_MAX_PIXELS = 2304;
export const QUALITY_MAX_INDEX = QUALITY_PRESETS.length - 1;
export const ORIGINAL_LABEL_KEY = "settings.quality.preset.original.label";

/** The pixel budget of the table nearest to `value` (a tie takes the larger); 0 stays 0. */
export function snapMaxPixels(value: unknown): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return DEFAULT_MAX_PIXELS;
  if (value === 0) return 0;
  const wanted = Math.max(1, Math.round(value));
  let best = 0;
  for (const preset of QUALITY_PRESETS) {
    if (preset.maxPixels <= 0) continue;
    const distance = Math.abs(preset.maxPixels - wanted);
    const bestDistance = Math.abs(best - wanted);
    if (best === 0 || distance < bestDistance || (distance === bestDistance && preset.maxPixels > best)) best = preset.maxPixels;
  }
  return best;
}

/** The table row of a loaded budget, snapped first. */
export function qualityIndexForMaxPixels(value: unknown): number {
  const budget = snapMaxPixels(value);
  const index = QUALITY_PRESETS.findIndex((preset) => preset.maxPixels === budget);
  if (index >= 0) return index;
  const fallback = QUALITY_PRESETS.findIndex((preset) => preset.maxPixels === DEFAULT_MAX_PIXELS);
  return fallback >= 0 ? fallback : 0;
}

/** The row of a slider position: rounded and kept within the table. */
export function qualityIndexFromSlider(position: number): number {
  const rounded = Math.round(Number.isFinite(position) ? position : 0);
  return Math.min(QUALITY_MAX_INDEX, Math.max(0, rounded));
}

export function qualityPreset(index: number): QualityPreset {
  return QUALITY_PRESETS[qualityIndexFromSlider(index)] as QualityPreset;
}

type Translate = (key: string, values?: Record<string, unknown>) => string;

/** The label and budget a row shows beside the slider. */
export function qualityValueText(index: number, t: Translate, locale: string): string {
  const preset = qualityPreset(index);
  if (preset.maxPixels === 0) return `${t(ORIGINAL_LABEL_KEY)} (${t("settings.noLimit")})`;
  return `${preset.label ?? preset.id} · ${preset.maxPixels.toLocaleString(locale)} ${t("settings.px")}`;
}

/** The hue of a row's value text: 120 (green) at the first row down to 0 (red) at the last. */
export function qualityHue(index: number): number {
  return 120 * (1 - qualityIndexFromSlider(index) / 10);
}

export { CAPTURE_METHODS } from "@velkora/web-core/settings/captureMethods";

export const CLOSE_BEHAVIOURS: readonly { value: WindowCloseBehavior; labelKey: string; descriptionKey: string }[] =
  Object.freeze([
    {
      value: "ask",
      labelKey: "settings.windowCloseBehavior.option.ask",
      descriptionKey: "settings.windowCloseBehavior.option.askDescription",
    },
    {
      value: "close_to_tray",
      labelKey: "settings.windowCloseBehavior.option.closeToTray",
      descriptionKey: "settings.windowCloseBehavior.option.closeToTrayDescription",
    },
    {
      value: "exit_app",
      labelKey: "settings.windowCloseBehavior.option.exitApp",
      descriptionKey: "settings.windowCloseBehavior.option.exitAppDescription",
    },
  ]);

/** A folder path for comparison: runs of slashes and backslashes as one "/", no trailing one; lower case on Windows. */
export function normalizeDir(path: string, isWindows: boolean): string {
  const joined = path.replace(/[\\/]+/g, "/").replace(/\/+$/, "");
  return isWindows ? joined.toLowerCase() : joined;
}

/** True when the shell's folder is known and is not the core's. */
export function configDirsDiffer(coreDir: string | null | undefined, shellDir: string | null | undefined, isWindows: boolean): boolean {
  if (coreDir === null || coreDir === undefined || shellDir === null || shellDir === undefined) return false;
  return normalizeDir(coreDir, isWindows) !== normalizeDir(shellDir, isWindows);
}
