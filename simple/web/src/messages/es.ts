import { es as shared } from "@velkora/web-core/messages/es";
import { enUS } from "./en-US";
import type { MessageTable } from "./types";

// Spanish: the English table overlaid with its own texts, so that a missing key reads in English.
// The texts worded as in the full interface come from the shared table; these are its own.
export const es: MessageTable = {
  ...enUS,
  ...shared,
  "device.inheritingMode": "Heredado del nivel superior",
  "device.modes": "Modos",
  "device.noParams": "Sin parámetros configurables",
  "device.param.selectPlaceholder": "Seleccionar...",
  "device.param.noOptions": "No hay opciones disponibles.",
  "device.param.optionCount": "{count} opción",
  "device.param.optionsCount": "{count} opciones",
  "device.color.recent": "Colores recientes",
  "device.color.pickFromScreen": "Tomar color de la pantalla",
  "device.color.add": "Añadir color",
  "device.color.edit": "Editar color {index}",
  "device.color.remove": "Quitar color {index}",
  "advancedMode.button": "Modo avanzado",
  "advancedMode.dialogTitle": "Cambiar al modo avanzado",
  "advancedMode.dialogDescription": "El modo avanzado desbloquea todo el potencial de Velkora: complementos, control detallado de los dispositivos y amplias opciones de personalización. Sin embargo, la interfaz es bastante más compleja y puede llevar un tiempo acostumbrarse.",
  "advancedMode.dialogWarning": "Este modo está pensado para usuarios con experiencia. Si acabas de empezar, te recomendamos quedarte por ahora en el modo simple.",
  "advancedMode.confirm": "Cambiar a avanzado",
  "advancedMode.cancel": "Quedarse en el modo simple",
  "titlebar.minimize": "Minimizar",
  "titlebar.maximize": "Maximizar",
  "titlebar.close": "Cerrar",
  "device.pictureAlt": "Imagen del dispositivo {name}",
  "device.brightnessValue": "{value} %",
  "settings.fpsValue": "{fps} FPS",
  "settings.system.versionLine": "Versión {version}",
  "settings.system.updateNotConfigured": "Actualizaciones no configuradas",
  "settings.shortcuts.key.delete": "Supr",
  "settings.shortcuts.key.escape": "Esc",
};
