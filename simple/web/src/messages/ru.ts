import { ru as shared } from "@velkora/web-core/messages/ru";
import type { MessageTable } from "./types";

// Russian: a table of its own for every key.
// The texts worded as in the full interface come from the shared table; these are its own.
export const ru: MessageTable = {
  ...shared,
  "device.inheritingMode": "Наследуется от родителя",
  "device.modes": "Режимы",
  "device.noParams": "Нет настраиваемых параметров",
  "device.param.selectPlaceholder": "Выберите...",
  "device.param.noOptions": "Нет доступных вариантов.",
  "device.param.optionCount": "{count} вариант",
  "device.param.optionsCount": "Вариантов: {count}",
  "device.color.recent": "Недавние цвета",
  "device.color.pickFromScreen": "Взять цвет с экрана",
  "device.color.add": "Добавить цвет",
  "device.color.edit": "Изменить цвет {index}",
  "device.color.remove": "Удалить цвет {index}",
  "advancedMode.button": "Расширенный режим",
  "advancedMode.dialogTitle": "Переключиться в расширенный режим",
  "advancedMode.dialogDescription": "Расширенный режим открывает все возможности Velkora — плагины, точное управление устройствами и широкие возможности настройки. Однако интерфейс заметно сложнее, и к нему может понадобиться время привыкнуть.",
  "advancedMode.dialogWarning": "Этот режим предназначен для опытных пользователей. Если вы только начинаете, рекомендуем пока остаться в простом режиме.",
  "advancedMode.confirm": "Перейти в расширенный",
  "advancedMode.cancel": "Остаться в простом режиме",
  "titlebar.minimize": "Свернуть",
  "titlebar.maximize": "Развернуть",
  "titlebar.close": "Закрыть",
  "device.pictureAlt": "Изображение устройства {name}",
  "device.brightnessValue": "{value}%",
  "settings.fpsValue": "{fps} кадр/с",
  "settings.system.versionLine": "Версия {version}",
  "settings.system.updateNotConfigured": "Обновления не настроены",
  "settings.shortcuts.key.delete": "Del",
  "settings.shortcuts.key.escape": "Esc",
};
