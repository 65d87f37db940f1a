export { LedEditDialog, type LedEditDialogProps } from "./LedEditDialog";
export { LedAddDialog, type LedAddDialogProps } from "./LedAddDialog";
