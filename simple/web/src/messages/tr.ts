import { tr as shared } from "@velkora/web-core/messages/tr";
import type { MessageTable } from "./types";

// Turkish: a table of its own for every key.
// The texts worded as in the full interface come from the shared table; these are its own.
export const tr: MessageTable = {
  ...shared,
  "device.inheritingMode": "Üst öğeden devralınıyor",
  "device.modes": "Modlar",
  "device.noParams": "Yapılandırılabilir parametre yok",
  "device.param.selectPlaceholder": "Seçin...",
  "device.param.noOptions": "Kullanılabilir seçenek yok.",
  "device.param.optionCount": "{count} seçenek",
  "device.param.optionsCount": "{count} seçenek",
  "device.color.recent": "Son kullanılan renkler",
  "device.color.pickFromScreen": "Ekrandan renk seç",
  "device.color.add": "Renk ekle",
  "device.color.edit": "{index}. rengi düzenle",
  "device.color.remove": "{index}. rengi kaldır",
  "advancedMode.button": "Gelişmiş Mod",
  "advancedMode.dialogTitle": "Gelişmiş Moda Geç",
  "advancedMode.dialogDescription": "Gelişmiş Mod, Velkora'nın tüm gücünü açığa çıkarır: eklentiler, ayrıntılı cihaz denetimi ve kapsamlı özelleştirme seçenekleri. Ancak arayüz çok daha karmaşıktır ve alışmak biraz zaman alabilir.",
  "advancedMode.dialogWarning": "Bu mod deneyimli kullanıcılar için tasarlanmıştır. Yeni başlıyorsanız şimdilik Basit Modda kalmanızı öneririz.",
  "advancedMode.confirm": "Gelişmiş Moda Geç",
  "advancedMode.cancel": "Basit Modda Kal",
  "titlebar.minimize": "Simge durumuna küçült",
  "titlebar.maximize": "Ekranı kapla",
  "titlebar.close": "Kapat",
  "device.pictureAlt": "{name} cihaz görseli",
  "device.brightnessValue": "%{value}",
  "settings.fpsValue": "{fps} FPS",
  "settings.system.versionLine": "Sürüm {version}",
  "settings.system.updateNotConfigured": "Güncellemeler yapılandırılmamış",
  "settings.shortcuts.key.delete": "Del",
  "settings.shortcuts.key.escape": "Esc",
};
