export { SettingsPage, type SettingsPageProps } from "./SettingsPage";
export { ShortcutEditor } from "./ShortcutEditor";
export { UpdateDialog, type UpdateDialogProps } from "./UpdateDialog";
export * from "./settingsRules";
export * from "./shortcutRules";
