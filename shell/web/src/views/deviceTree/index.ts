export { DeviceTree, type DeviceTreeProps, type PointerGlow } from "./DeviceTree";
export { RenameDialog, type RenameDialogProps } from "./RenameDialog";
export * from "./scopeTree";
