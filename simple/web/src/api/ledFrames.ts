// The frame-colour events: the core pushes one per device up to 60 times a second, and this
// interface draws none of them. The core writes an event's keys in ascending order, so the compact
// text of such an event ends with its name; it is recognised by that and dropped unparsed.
const LED_FRAME_SUFFIX = '"event":"device-led-update"}}';

export function isLedFrameText(text: string): boolean {
  return text.endsWith(LED_FRAME_SUFFIX);
}
