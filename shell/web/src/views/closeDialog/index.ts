export { WindowCloseDialog, type WindowCloseDialogProps } from "./WindowCloseDialog";
