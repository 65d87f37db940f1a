import type { CaptureMethod } from "../api/types";
import type { SharedMessageKey } from "../messages/en-US";

/**
 * The core's three ways of reading the screen, in the order both settings pages offer them, with
 * the names and descriptions of the X11 back-end that reads it here. The values are the method
 * names the core stores.
 */
export const CAPTURE_METHODS: readonly { value: CaptureMethod; nameKey: SharedMessageKey; descriptionKey: SharedMessageKey }[] =
  Object.freeze(
    (["dxgi", "graphics", "gdi"] as const).map((value) => ({
      value,
      nameKey: `settings.captureMethod.linux.${value}.name` as const,
      descriptionKey: `settings.captureMethod.linux.${value}.description` as const,
    })),
  );
