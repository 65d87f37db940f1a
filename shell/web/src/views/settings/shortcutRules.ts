// The rules of the global shortcut editor: the bindings' normal form, comparison and conflicts,
// the accelerator recorded from a key press, its display form and the width of its field.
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

const PUNCTUATION: Readonly<Record<string, string>> = {
  Backquote: "`",
  Backslash: "\\",
  BracketLeft: "[",
  BracketRight: "]",
  Comma: ",",
  Equal: "=",
  Minus: "-",
  Period: ".",
  Quote: "'",
  Semicolon: ";",
  Slash: "/",
};

const NAMED_KEYS = new Set([
  "Space",
  "Enter",
  "Escape",
  "Tab",
  "Backspace",
  "Delete",
  "End",
  "Home",
  "Insert",
  "PageDown",
  "PageUp",
  "PrintScreen",
  "ScrollLock",
  "Pause",
  "ArrowUp",
  "ArrowDown",
  "ArrowLeft",
  "ArrowRight",
  "NumLock",
  "NumpadAdd",
  "NumpadDecimal",
  "NumpadDivide",
  "NumpadEnter",
  "NumpadEqual",
  "NumpadMultiply",
  "NumpadSubtract",
]);

/** The key name of a physical key code, or null for a modifier alone or a key without one. */
export function keyNameFromCode(code: string): string | null {
  if (/^Key[A-Z]$/.test(code) || /^Digit[0-9]$/.test(code) || /^F[0-9]{1,2}$/.test(code)) return code;
  const punctuation = PUNCTUATION[code];
  if (punctuation !== undefined) return punctuation;
  if (NAMED_KEYS.has(code) || code.startsWith("Numpad")) return code;
  return null;
}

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
  if (press.repeat) return null;
  const name = keyNameFromCode(press.code);
  if (name === null) return null;
  const parts: string[] = [];
  if (press.ctrlKey) parts.push("Control");
  if (press.altKey) parts.push("Alt");
  if (press.shiftKey) parts.push("Shift");
  if (press.metaKey) parts.push("Super");
  parts.push(name);
  return parts.join("+");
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

export interface PlatformFlags {
  isMacOS: boolean;
  isWindows: boolean;
}

function displayPart(part: string, platform: PlatformFlags): string {
  const upper = part.toUpperCase();
  if (upper === "CONTROL" || upper === "CTRL") return platform.isMacOS ? "Control" : "Ctrl";
  if (upper === "ALT" || upper === "OPTION") return platform.isMacOS ? "Option" : "Alt";
  if (upper === "SHIFT") return "Shift";
  if (upper === "SUPER" || upper === "CMD" || upper === "COMMAND")
    return platform.isMacOS ? "Command" : platform.isWindows ? "Win" : "Super";
  if (upper.length === 4 && upper.startsWith("KEY")) return upper.charAt(3);
  if (upper.length === 6 && upper.startsWith("DIGIT")) return part.charAt(5);
  const arrows: Record<string, string> = { ARROWUP: "Up", ARROWDOWN: "Down", ARROWLEFT: "Left", ARROWRIGHT: "Right" };
  if (arrows[upper] !== undefined) return arrows[upper];
  if (upper === "PAGEUP") return "Page Up";
  if (upper === "PAGEDOWN") return "Page Down";
  if (upper === "ESCAPE") return "Esc";
  if (upper.startsWith("NUMPAD")) return `Num ${part.slice(6)}`;
  return part;
}

/** The readable form of an accelerator: its parts in display names, joined with " + ". */
export function displayAccelerator(accelerator: string | null | undefined, platform: PlatformFlags): string {
  if (accelerator === null || accelerator === undefined || accelerator.trim() === "") return "";
  return accelerator
    .split("+")
    .map((part) => displayPart(part.trim(), platform))
    .join(" + ");
}

/** The width of a text in character units, rounded up and kept within 8 to 20. */
export function fieldWidthUnits(text: string): number {
  let units = 0;
  for (const char of text.trim()) {
    const code = char.codePointAt(0) ?? 0;
    if (char === " ") units += 0.55;
    else if (code >= 0x3000) units += 2;
    else if (code > 0x7f) units += 1.35;
    else if (char >= "A" && char <= "Z") units += 1.15;
    else units += 1;
  }
  return Math.min(20, Math.max(8, Math.ceil(units)));
}

/** The CSS width of a field showing `text`. */
export function fieldWidth(text: string): string {
  return `clamp(10rem, calc(${fieldWidthUnits(text)}ch + 3rem), 16rem)`;
}
