// The frame-colour events: the core pushes one per device up to 60 times a second, tens of
// kilobytes each. The core writes an event's keys in ascending order, so the compact text of such
// an event ends with its name, right after the device's port ("colors" comes before "port"). A
// receiver can tell these events and their port from the text's tail and parse only the frames it
// draws.
import type { DeviceLedUpdateEvent } from "./types";

const LED_FRAME_SUFFIX = '"event":"device-led-update"}}';
const PORT_TAIL = '"},' + LED_FRAME_SUFFIX;
const PORT_KEY = ',"port":"';

export function isLedFrameText(text: string): boolean {
  return text.endsWith(LED_FRAME_SUFFIX);
}

/**
 * The port of a frame event's text, or null when the tail is not that of a frame event. A raw
 * quotation mark cannot stand inside a JSON string, so the last `,"port":"` is the key's own.
 */
export function ledFramePort(text: string): string | null {
  if (!text.endsWith(PORT_TAIL)) return null;
  const end = text.length - PORT_TAIL.length;
  const key = text.lastIndexOf(PORT_KEY, end);
  if (key < 0) return null;
  const raw = text.slice(key + PORT_KEY.length, end);
  if (!raw.includes("\\")) return raw;
  try {
    const port: unknown = JSON.parse(`"${raw}"`);
    return typeof port === "string" ? port : null;
  } catch {
    return null;
  }
}

/** The event's data from a frame event's whole text, or null when it holds no frame. */
export function parseLedFrame(text: string): DeviceLedUpdateEvent | null {
  let message: unknown;
  try {
    message = JSON.parse(text);
  } catch {
    return null;
  }
  const data = (message as { params?: { data?: unknown } } | null)?.params?.data;
  if (data === null || typeof data !== "object") return null;
  const { port, colors } = data as { port?: unknown; colors?: unknown };
  if (typeof port !== "string" || !Array.isArray(colors)) return null;
  return { port, colors: colors as DeviceLedUpdateEvent["colors"] };
}
