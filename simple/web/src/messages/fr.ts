import { fr as shared } from "@velkora/web-core/messages/fr";
import { enUS } from "./en-US";
import type { MessageTable } from "./types";

// French: the English table overlaid with its own texts, so that a missing key reads in English.
// The texts worded as in the full interface come from the shared table; these are its own.
export const fr: MessageTable = {
  ...enUS,
  ...shared,
  "device.inheritingMode": "Hérité du niveau parent",
  "device.modes": "Modes",
  "device.noParams": "Aucun paramètre configurable",
  "device.param.selectPlaceholder": "Sélectionner...",
  "device.param.noOptions": "Aucune option disponible.",
  "device.param.optionCount": "{count} option",
  "device.param.optionsCount": "{count} options",
  "device.color.recent": "Couleurs récentes",
  "device.color.pickFromScreen": "Prélever une couleur à l'écran",
  "device.color.add": "Ajouter une couleur",
  "device.color.edit": "Modifier la couleur {index}",
  "device.color.remove": "Retirer la couleur {index}",
  "advancedMode.button": "Mode avancé",
  "advancedMode.dialogTitle": "Passer au mode avancé",
  "advancedMode.dialogDescription": "Le mode avancé libère toute la puissance de Velkora : plugins, réglages fins des appareils et nombreuses options de personnalisation. L'interface est toutefois nettement plus complexe et demande un temps d'adaptation.",
  "advancedMode.dialogWarning": "Ce mode est conçu pour les utilisateurs expérimentés. Si vous débutez, nous vous recommandons de rester en mode simple pour le moment.",
  "advancedMode.confirm": "Passer en mode avancé",
  "advancedMode.cancel": "Rester en mode simple",
  "titlebar.minimize": "Réduire",
  "titlebar.maximize": "Agrandir",
  "titlebar.close": "Fermer",
  "device.pictureAlt": "Image de l'appareil {name}",
  "device.brightnessValue": "{value} %",
  "settings.fpsValue": "{fps} IPS",
  "settings.system.versionLine": "Version {version}",
  "settings.system.updateNotConfigured": "Mises à jour non configurées",
  "settings.shortcuts.key.delete": "Suppr",
  "settings.shortcuts.key.escape": "Échap",
};
