import { createContext, useContext, useState, type ReactNode } from "react";
import { shellBridge } from "./api/shell";

export interface PlatformContextValue {
  isMacOS: boolean;
  isWindows: boolean;
  isLinux: boolean;
  platform: string | null;
}

const NONE: PlatformContextValue = { isMacOS: false, isWindows: false, isLinux: false, platform: null };

/** The operating system as the framework names it; all flags off in Browser mode. */
export function readPlatform(): PlatformContextValue {
  const platform = shellBridge()?.os?.platform;
  if (typeof platform !== "string" || platform === "") return NONE;
  return { isMacOS: platform === "macos", isWindows: platform === "windows", isLinux: platform === "linux", platform };
}

const PlatformContext = createContext<PlatformContextValue>(NONE);

export function PlatformProvider({ children }: { children: ReactNode }) {
  const [value] = useState(readPlatform);
  return <PlatformContext.Provider value={value}>{children}</PlatformContext.Provider>;
}

export function usePlatform(): PlatformContextValue {
  return useContext(PlatformContext);
}
