// The rules of the global shortcut editor: the bindings' normal form, comparison and conflicts,
// the accelerator recorded from a key press, its display form and the width of its field.
import {
  acceleratorOf,
  displayAccelerator,
  fieldWidthUnits,
  keyNameFromCode,
  type PlatformFlags,
} from "@velkora/web-core/shortcuts/accelerators";
import { comparableAccelerator, conflictingActions } from "@velkora/web-core/shortcuts/conflicts";
import { SHORTCUT_ACTIONS, type ShortcutAction, type ShortcutBindingDto, type ShortcutConfigDto } from "../../api";

export interface NormalBinding {
  action: ShortcutAction;
  accelerator: string | null;
}

export interface NormalShortcutConfig {
  bindings: NormalBinding[];
}

/** The message keys of an action's row title and description. */
export function actionLabelKey(action: ShortcutAction): string {
  return `settings.shortcuts.action.${action}.label`;
}

export function actionDescriptionKey(action: ShortcutAction): string {
  return `settings.shortcuts.action.${action}.description`;
}

function cleanAccelerator(value: unknown): string | null {
  if (typeof value !== "string") return null;
  const trimmed = value.trim();
  return trimmed === "" ? null : trimmed;
}

const isAction = (value: unknown): value is ShortcutAction =>
  typeof value === "string" && (SHORTCUT_ACTIONS as readonly string[]).includes(value);

/**
 * Five bindings, one per action in the fixed order. For an action listed twice the later binding
 * wins (even an empty one); actions outside the five are dropped.
 */
export function normalizeShortcutConfig(config: { bindings?: readonly Partial<ShortcutBindingDto>[] } | null | undefined): NormalShortcutConfig {
  const chosen = new Map<ShortcutAction, string | null>();
  for (const binding of Array.isArray(config?.bindings) ? config.bindings : []) {
    if (binding === null || typeof binding !== "object" || !isAction(binding.action)) continue;
    chosen.set(binding.action, cleanAccelerator(binding.accelerator));
  }
  return { bindings: SHORTCUT_ACTIONS.map((action) => ({ action, accelerator: chosen.get(action) ?? null })) };
}

/** The configuration with `action` bound to the trimmed accelerator (null when blank). */
export function withBinding(config: NormalShortcutConfig, action: ShortcutAction, accelerator: string | null | undefined): NormalShortcutConfig {
  const value = cleanAccelerator(accelerator);
  return {
    bindings: config.bindings.map((binding) => (binding.action === action ? { action, accelerator: value } : binding)),
  };
}

const comparable = comparableAccelerator;

/** Equal when both exist and every position names its action with the same accelerator, letter case aside. */
export function sameShortcutConfig(a: NormalShortcutConfig | null | undefined, b: NormalShortcutConfig | null | undefined): boolean {
  if (!a || !b) return false;
  return SHORTCUT_ACTIONS.every((action, index) => {
    const left = a.bindings[index];
    const right = b.bindings[index];
    return (
      left !== undefined &&
      right !== undefined &&
      left.action === action &&
      right.action === action &&
      comparable(left.accelerator) === comparable(right.accelerator)
    );
  });
}

/** The actions whose accelerator (trimmed, lower-cased) another action shares. */
export { conflictingActions };

/** The form the core is sent: every action, an unassigned one with a null accelerator. */
export function toShortcutDto(config: NormalShortcutConfig): ShortcutConfigDto {
  return { bindings: config.bindings.map((binding) => ({ action: binding.action, accelerator: binding.accelerator })) };
}

export { keyNameFromCode };

/** What a key press carries that the recorder reads. */
export interface KeyPress {
  key: string;
  code: string;
  repeat: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

/** The accelerator of a press: held modifiers (Control, Alt, Shift, Super) and the key name; null when none results. */
export function acceleratorFromPress(press: KeyPress): string | null {
  return press.repeat ? null : acceleratorOf(press);
}

/**
 * What a key press in a recording field does: "pass" leaves it to the page (Tab); the others are
 * consumed: "clear" the binding, "cancel" the recording, "record" the accelerator, or "keep"
 * recording.
 */
export type RecordStep =
  | { kind: "pass" }
  | { kind: "clear" }
  | { kind: "cancel" }
  | { kind: "record"; accelerator: string }
  | { kind: "keep" };

export function recordStep(press: KeyPress): RecordStep {
  if (press.key === "Tab") return { kind: "pass" };
  const modified = press.ctrlKey || press.altKey || press.shiftKey || press.metaKey;
  if ((press.key === "Backspace" || press.key === "Delete") && !modified) return { kind: "clear" };
  if (press.key === "Escape") return { kind: "cancel" };
  const accelerator = acceleratorFromPress(press);
  return accelerator === null ? { kind: "keep" } : { kind: "record", accelerator };
}

export { displayAccelerator, fieldWidthUnits, type PlatformFlags };

/** The CSS width of a field showing `text`. */
export function fieldWidth(text: string): string {
  return `clamp(10rem, calc(${fieldWidthUnits(text)}ch + 3rem), 16rem)`;
}
