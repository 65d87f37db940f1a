// Accelerators as both shortcut editors record and show them: held modifiers (Control, Alt,
// Shift, Super, in that order) and the key by its physical code ("KeyA", "Digit1", "F5",
// "Numpad5", named keys) or, for punctuation, by its character; shown with the platform's names
// of the modifiers and readable names of the keys, joined with " + ".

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
]);

/** The key name of a physical key code, or null for a modifier alone or a key without one. */
export function keyNameFromCode(code: string): string | null {
  if (/^Key[A-Z]$/.test(code) || /^Digit[0-9]$/.test(code) || /^F[0-9]{1,2}$/.test(code)) return code;
  if (Object.prototype.hasOwnProperty.call(PUNCTUATION, code)) return PUNCTUATION[code] as string;
  if (NAMED_KEYS.has(code) || code.startsWith("Numpad")) return code;
  return null;
}

/** The modifiers and the key of a press. */
export interface AcceleratorPress {
  code: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

/** The accelerator of a press, or null when its key has no name (a modifier alone, a media key). */
export function acceleratorOf(press: AcceleratorPress): string | null {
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

export interface PlatformFlags {
  isMacOS: boolean;
  isWindows: boolean;
}

const ARROWS: Readonly<Record<string, string>> = { ARROWUP: "Up", ARROWDOWN: "Down", ARROWLEFT: "Left", ARROWRIGHT: "Right" };

function displayPart(part: string, platform: PlatformFlags): string {
  const upper = part.toUpperCase();
  if (upper === "CONTROL" || upper === "CTRL") return platform.isMacOS ? "Control" : "Ctrl";
  if (upper === "ALT" || upper === "OPTION") return platform.isMacOS ? "Option" : "Alt";
  if (upper === "SHIFT") return "Shift";
  if (upper === "SUPER" || upper === "CMD" || upper === "COMMAND")
    return platform.isMacOS ? "Command" : platform.isWindows ? "Win" : "Super";
  if (upper.length === 4 && upper.startsWith("KEY")) return upper.charAt(3);
  if (upper.length === 6 && upper.startsWith("DIGIT")) return part.charAt(5);
  const arrow = ARROWS[upper];
  if (arrow !== undefined) return arrow;
  if (upper === "PAGEUP") return "Page Up";
  if (upper === "PAGEDOWN") return "Page Down";
  if (upper === "ESCAPE") return "Esc";
  if (upper.startsWith("NUMPAD") && part.length > 6) return `Num ${part.slice(6)}`;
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

/** The width of a shortcut field's text in character units, rounded up and kept within 8 to 20. */
export function fieldWidthUnits(text: string): number {
  let units = 0;
  for (const char of text.trim()) {
    const code = char.codePointAt(0) ?? 0;
    if (/\s/.test(char)) units += 0.55;
    else if (code >= 0x3000) units += 2;
    else if (code > 0x7f) units += 1.35;
    else if (char >= "A" && char <= "Z") units += 1.15;
    else units += 1;
  }
  return Math.min(20, Math.max(8, Math.ceil(units)));
}
