// The records of the full interface: those of the core and the shell records both pages share,
// and the records only the full shell exchanges with its page.
import type { WindowCloseBehavior } from "@velkora/web-core/api/types";

export * from "@velkora/web-core/api/types";

export interface FrontendLaunchOptions {
  showWatermark: boolean;
}

export interface AppConfig {
  windowCloseBehavior: WindowCloseBehavior;
  launchOnStartup: boolean;
  unpinnedExtensionPageIds: string[];
  localePreference: string;
  favoriteEffectIds: string[];
}

export interface LayoutPreset {
  filePath: string;
  productName: string;
  displayName: string;
  brand: string;
  deviceType: string;
  width: number;
  height: number;
  ledCoordinates: [number, number][];
  imageUrl?: string;
}

export interface SaveLayoutPresetRequest {
  productName: string;
  displayName?: string;
  brand: string;
  deviceType?: string;
  imageUrl?: string;
  width: number;
  height: number;
  indices: number[];
}
