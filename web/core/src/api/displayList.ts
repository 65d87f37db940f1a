// The display list that the screen pickers offer. The core cannot list the displays when it has no
// display server to ask (started before the desktop, as a user service say, or on a Wayland
// session without XWayland); the scope's screen state and capture region still hold then, so a
// failed listing is kept as its error text beside an empty list instead of failing the screen
// state that is loaded with it.
import type { DisplayInfo } from "./types";

export interface DisplayList {
  displays: DisplayInfo[];
  /** Why the displays cannot be listed (the core's error text); null when they were listed. */
  error: string | null;
}

const errorText = (error: unknown): string => (error instanceof Error ? error.message : String(error));

/** Lists the displays through `request`; a failure is handed to `failed` and never rejects. */
export function loadDisplayList(request: () => Promise<DisplayInfo[]>, failed: (error: unknown) => void): Promise<DisplayList> {
  return request().then(
    (displays) => ({ displays: Array.isArray(displays) ? displays : [], error: null }),
    (error: unknown) => {
      failed(error);
      return { displays: [], error: errorText(error) };
    },
  );
}
