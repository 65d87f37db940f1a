// The settings page's rules: the quality presets of screen capture, the global shortcut configs
// (normal form, equality, conflicts, recording from a key press, display form and field width)
// and when two configuration folders are the same.
import { acceleratorOf, displayAccelerator as displayShared, fieldWidthUnits } from "@velkora/web-core/shortcuts/accelerators";
import { comparableAccelerator, conflictingActions } from "@velkora/web-core/shortcuts/conflicts";
import { SHORTCUT_ACTIONS, type ShortcutAction, type ShortcutConfigDto } from "../api/types";

export interface QualityPreset {
  id: string;
  pixels: number;
}

export const QUALITY_PRESETS: readonly QualityPreset[] = [
  { id: "18p", pixels: 576 },
  { id: "36p", pixels: 2304 },
  { id: "45p", pixels: 3600 },
  { id: "90p", pixels: 14400 },
  { id: "180p", pixels: 57600 },
  { id: "270p", pixels: 129600 },
  { id: "360p", pixels: 230400 },
  { id: "540p", pixels: 518400 },
  { id: "720p", pixels: 921600 },
  { id: "1080p", pixels: 2073600 },
  { id: "original", pixels: 0 },
];

const DEFAULT_PIXELS = 2304;

/** The slider position of a pixel budget. */
export function presetIndexOf(budget: unknown): number {
  const fallback = Math.max(0, QUALITY_PRESETS.findIndex((p) => p.pixels === DEFAULT_PIXELS));
  const value = typeof budget === "number" && Number.isFinite(budget) ? budget : DEFAULT_PIXELS;
  if (value === 0) return QUALITY_PRESETS.findIndex((p) => p.id === "original");
  const wanted = Math.max(1, Math.round(value));
  let best = -1;
  for (let i = 0; i < QUALITY_PRESETS.length; i += 1) {
    const preset = QUALITY_PRESETS[i] as QualityPreset;
    if (preset.pixels === 0) continue;
    if (best < 0) {
      best = i;
      continue;
    }
    const current = QUALITY_PRESETS[best] as QualityPreset;
    const d = Math.abs(preset.pixels - wanted);
    const bestD = Math.abs(current.pixels - wanted);
    if (d < bestD || (d === bestD && preset.pixels > current.pixels)) best = i;
  }
  return best < 0 ? fallback : best;
}

/** The colour of the quality value text: green at the lowest preset, red at the highest. */
export function qualityHue(index: number): string {
  return `hsl(${120 * (1 - index / 10)}, 70%, 50%)`;
}

// ---- Shortcuts ----

export { SHORTCUT_ACTIONS };

export type ShortcutActionName = ShortcutAction;

export interface ShortcutRow {
  action: ShortcutActionName;
  accelerator: string | null;
}

export interface ShortcutConfig {
  bindings: ShortcutRow[];
}

const trimOrNull = (value: unknown): string | null => {
  if (typeof value !== "string") return null;
  const trimmed = value.trim();
  return trimmed === "" ? null : trimmed;
};

/** Exactly the five actions in their fixed order; a later binding of an action wins. */
export function normalizeShortcuts(config: ShortcutConfigDto | null | undefined): ShortcutConfig {
  const found = new Map<string, string | null>();
  for (const binding of config?.bindings ?? []) {
    if (binding && typeof binding.action === "string") found.set(binding.action, trimOrNull(binding.accelerator));
  }
  return { bindings: SHORTCUT_ACTIONS.map((action) => ({ action, accelerator: found.get(action) ?? null })) };
}

const comparable = comparableAccelerator;

export function sameShortcuts(a: ShortcutConfig, b: ShortcutConfig): boolean {
  const inOrder = (c: ShortcutConfig) =>
    c.bindings.length === SHORTCUT_ACTIONS.length && c.bindings.every((row, i) => row.action === SHORTCUT_ACTIONS[i]);
  if (!inOrder(a) || !inOrder(b)) return false;
  return a.bindings.every((row, i) => comparable(row.accelerator) === comparable(b.bindings[i]?.accelerator));
}

/** The actions that share an accelerator with another action. */
export { conflictingActions as shortcutConflicts };

export function withAccelerator(config: ShortcutConfig, action: ShortcutActionName, accelerator: string | null): ShortcutConfig {
  const value = trimOrNull(accelerator);
  return { bindings: config.bindings.map((row) => (row.action === action ? { action, accelerator: value } : row)) };
}

export interface KeyPress {
  code: string;
  key?: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
  repeat?: boolean;
}

export type RecordOutcome = { kind: "clear" } | { kind: "cancel" } | { kind: "set"; accelerator: string } | { kind: "none" };

/** What a key press in a shortcut field does. Tab is not given here: it keeps its usual meaning. */
export function recordKeyPress(press: KeyPress): RecordOutcome {
  const modifiers = press.ctrlKey || press.altKey || press.shiftKey || press.metaKey;
  if ((press.code === "Backspace" || press.code === "Delete") && !modifiers) return { kind: "clear" };
  if (press.code === "Escape" || press.key === "Escape") return { kind: "cancel" };
  if (press.repeat) return { kind: "none" };
  const accelerator = acceleratorOf(press);
  return accelerator === null ? { kind: "none" } : { kind: "set", accelerator };
}

export type DisplayPlatform = "macos" | "windows" | "other";

export function displayAccelerator(accelerator: string, platform: DisplayPlatform): string {
  return displayShared(accelerator, { isMacOS: platform === "macos", isWindows: platform === "windows" });
}

/** The CSS width of a shortcut field for its text. */
export function shortcutFieldWidth(text: string): string {
  return `clamp(10rem, ${fieldWidthUnits(text)}ch + 3rem, 16rem)`;
}

/** Whether two configuration folders are the same; an unknown folder counts as the same. */
export function sameFolder(a: string | null | undefined, b: string | null | undefined, windows: boolean): boolean {
  if (!a || !b) return true;
  const norm = (path: string) => {
    const out = path.replace(/[\\/]+/g, "/").replace(/\/+$/, "");
    return windows ? out.toLowerCase() : out;
  };
  return norm(a) === norm(b);
}
