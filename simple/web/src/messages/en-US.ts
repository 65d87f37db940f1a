import { enUS as shared } from "@velkora/web-core/messages/en-US";

// The English (United States) texts: the reference table. Every other table carries exactly
// these keys, each text with the placeholders of its English text.
// The texts worded as in the full interface come from the shared table; these are its own.
export const enUS = {
  ...shared,
  "device.inheritingMode": "Inheriting from parent",
  "device.modes": "Modes",
  "device.noParams": "No configurable parameters",
  "device.param.selectPlaceholder": "Select...",
  "device.param.noOptions": "No options available.",
  "device.param.optionCount": "{count} option",
  "device.param.optionsCount": "{count} options",
  "device.color.recent": "Recent colors",
  "device.color.pickFromScreen": "Pick color from screen",
  "device.color.add": "Add color",
  "device.color.edit": "Edit color {index}",
  "device.color.remove": "Remove color {index}",
  "advancedMode.button": "Advanced Mode",
  "advancedMode.dialogTitle": "Switch to Advanced Mode",
  "advancedMode.dialogDescription": "Advanced Mode unlocks the full power of Velkora — including plugins, fine-grained device controls, and extensive customization options. However, the interface is considerably more complex and may take some time to get used to.",
  "advancedMode.dialogWarning": "This mode is designed for experienced users. If you're just getting started, we recommend staying in Simple Mode for now.",
  "advancedMode.confirm": "Switch to Advanced",
  "advancedMode.cancel": "Stay in Simple Mode",
  "titlebar.minimize": "Minimize",
  "titlebar.maximize": "Maximize",
  "titlebar.close": "Close",
  "device.pictureAlt": "{name} device image",
  "device.brightnessValue": "{value}%",
  "settings.fpsValue": "{fps} FPS",
  "settings.system.versionLine": "Version {version}",
  "settings.system.updateNotConfigured": "Updates not configured",
  "settings.shortcuts.key.delete": "Del",
  "settings.shortcuts.key.escape": "Esc",
} as const;
