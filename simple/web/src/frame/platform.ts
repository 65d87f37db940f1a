// The operating system the page runs on, read once from what the shell's OS facility places in the
// page. Without it (Browser mode) every flag is false.
import { shellBridge } from "@velkora/web/api/shell";

export interface Platform {
  isMacOS: boolean;
  isWindows: boolean;
  isLinux: boolean;
  platform: string | null;
}

export function readPlatform(): Platform {
  let name: string | null = null;
  try {
    const value = shellBridge()?.os?.platform;
    name = typeof value === "string" ? value : null;
  } catch {
    name = null;
  }
  return { isMacOS: name === "macos", isWindows: name === "windows", isLinux: name === "linux", platform: name };
}

export const platform: Platform = readPlatform();
