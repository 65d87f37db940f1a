import { de as shared } from "@velkora/web-core/messages/de";
import { enUS } from "./en-US";
import type { MessageTable } from "./types";

// German: the English table overlaid with its own texts, so that a missing key reads in English.
// The texts worded as in the full interface come from the shared table; these are its own.
export const de: MessageTable = {
  ...enUS,
  ...shared,
  "device.inheritingMode": "Vom übergeordneten Bereich übernommen",
  "device.modes": "Modi",
  "device.noParams": "Keine einstellbaren Parameter",
  "device.param.selectPlaceholder": "Auswählen...",
  "device.param.noOptions": "Keine Optionen verfügbar.",
  "device.param.optionCount": "{count} Option",
  "device.param.optionsCount": "{count} Optionen",
  "device.color.recent": "Zuletzt verwendete Farben",
  "device.color.pickFromScreen": "Farbe vom Bildschirm aufnehmen",
  "device.color.add": "Farbe hinzufügen",
  "device.color.edit": "Farbe {index} bearbeiten",
  "device.color.remove": "Farbe {index} entfernen",
  "advancedMode.button": "Erweiterter Modus",
  "advancedMode.dialogTitle": "Zum erweiterten Modus wechseln",
  "advancedMode.dialogDescription": "Der erweiterte Modus erschließt den vollen Funktionsumfang von Velkora – mit Plugins, fein abgestimmter Gerätesteuerung und umfangreichen Anpassungsmöglichkeiten. Die Oberfläche ist jedoch deutlich komplexer, und die Eingewöhnung kann etwas dauern.",
  "advancedMode.dialogWarning": "Dieser Modus ist für erfahrene Nutzer gedacht. Wenn du gerade erst anfängst, empfehlen wir, vorerst im einfachen Modus zu bleiben.",
  "advancedMode.confirm": "Zum erweiterten Modus",
  "advancedMode.cancel": "Im einfachen Modus bleiben",
  "titlebar.minimize": "Minimieren",
  "titlebar.maximize": "Maximieren",
  "titlebar.close": "Schließen",
  "device.pictureAlt": "Gerätebild von {name}",
  "device.brightnessValue": "{value} %",
  "settings.fpsValue": "{fps} FPS",
  "settings.system.versionLine": "Version {version}",
  "settings.system.updateNotConfigured": "Updates nicht eingerichtet",
  "settings.shortcuts.key.delete": "Entf",
  "settings.shortcuts.key.escape": "Esc",
};
