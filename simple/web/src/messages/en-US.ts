import { enUS as full } from "@velkora/web/messages/en-US";
import { sharedTexts } from "./shared";

// The English (United States) texts: the reference table. Every other table carries exactly
// these keys, each text with the placeholders of its English text.
// The texts worded as in the full interface come from its table (./shared); these are its own.
export const enUS = {
  ...sharedTexts(full),
  "device.inheritingMode": "Inheriting from parent",
  "device.modes": "Modes",
  "device.noParams": "No configurable parameters",
  "advancedMode.button": "Advanced Mode",
  "advancedMode.dialogTitle": "Switch to Advanced Mode",
  "advancedMode.dialogDescription": "Advanced Mode unlocks the full power of Velkora — including plugins, fine-grained device controls, and extensive customization options. However, the interface is considerably more complex and may take some time to get used to.",
  "advancedMode.dialogWarning": "This mode is designed for experienced users. If you're just getting started, we recommend staying in Simple Mode for now.",
  "advancedMode.confirm": "Switch to Advanced",
  "advancedMode.cancel": "Stay in Simple Mode",
} as const;
