import { zhTW as shared } from "@velkora/web-core/messages/zh-TW";
import type { MessageTable } from "./types";

// Chinese (Traditional): a table of its own for every key.
// The texts worded as in the full interface come from the shared table; these are its own.
export const zhTW: MessageTable = {
  ...shared,
  "device.inheritingMode": "繼承自上層",
  "device.modes": "模式",
  "device.noParams": "沒有可設定的參數",
  "device.param.selectPlaceholder": "請選擇...",
  "device.param.noOptions": "沒有可用的選項。",
  "device.param.optionCount": "{count} 個選項",
  "device.param.optionsCount": "{count} 個選項",
  "device.color.recent": "歷史顏色",
  "device.color.pickFromScreen": "從螢幕取色",
  "device.color.add": "新增顏色",
  "device.color.edit": "編輯顏色 {index}",
  "device.color.remove": "移除顏色 {index}",
  "advancedMode.button": "進階模式",
  "advancedMode.dialogTitle": "切換至進階模式",
  "advancedMode.dialogDescription": "進階模式可發揮 Velkora 的完整功能——包括外掛程式、精細的裝置控制與豐富的自訂選項。不過，介面會複雜許多，可能需要一些時間適應。",
  "advancedMode.dialogWarning": "此模式專為有經驗的使用者設計。如果你剛開始使用，建議暫時留在簡易模式。",
  "advancedMode.confirm": "切換至進階模式",
  "advancedMode.cancel": "留在簡易模式",
  "titlebar.minimize": "最小化",
  "titlebar.maximize": "最大化",
  "titlebar.close": "關閉",
  "device.pictureAlt": "{name} 裝置圖片",
  "device.brightnessValue": "{value}%",
  "settings.fpsValue": "{fps} FPS",
  "settings.system.versionLine": "版本 {version}",
  "settings.system.updateNotConfigured": "未設定更新",
  "settings.shortcuts.key.delete": "Del",
  "settings.shortcuts.key.escape": "Esc",
};
