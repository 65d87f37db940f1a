import { zhCN as shared } from "@velkora/web-core/messages/zh-CN";
import type { MessageTable } from "./types";

// Chinese (Simplified): a table of its own for every key.
// The texts worded as in the full interface come from the shared table; these are its own.
export const zhCN: MessageTable = {
  ...shared,
  "device.inheritingMode": "继承自上级",
  "device.modes": "模式",
  "device.noParams": "没有可配置的参数",
  "device.param.selectPlaceholder": "请选择...",
  "device.param.noOptions": "没有可用的选项。",
  "device.param.optionCount": "{count} 个选项",
  "device.param.optionsCount": "{count} 个选项",
  "device.color.recent": "历史颜色",
  "device.color.pickFromScreen": "从屏幕取色",
  "device.color.add": "添加颜色",
  "device.color.edit": "编辑颜色 {index}",
  "device.color.remove": "移除颜色 {index}",
  "advancedMode.button": "高级模式",
  "advancedMode.dialogTitle": "切换到高级模式",
  "advancedMode.dialogDescription": "高级模式可释放 Velkora 的全部功能——包括插件、精细的设备控制和丰富的自定义选项。不过，其界面要复杂得多，可能需要一些时间来适应。",
  "advancedMode.dialogWarning": "此模式专为有经验的用户设计。如果你刚刚开始使用，建议暂时留在简洁模式。",
  "advancedMode.confirm": "切换到高级模式",
  "advancedMode.cancel": "留在简洁模式",
  "titlebar.minimize": "最小化",
  "titlebar.maximize": "最大化",
  "titlebar.close": "关闭",
  "device.pictureAlt": "{name} 设备图片",
  "device.brightnessValue": "{value}%",
  "settings.fpsValue": "{fps} FPS",
  "settings.system.versionLine": "版本 {version}",
  "settings.system.updateNotConfigured": "未配置更新",
  "settings.shortcuts.key.delete": "Del",
  "settings.shortcuts.key.escape": "Esc",
};
