export interface EditLedsSlotProps {
  open: boolean;
  onOpenChange(open: boolean): void;
  port: string;
  deviceName: string;
}

/** Where the panel's Edit LEDs dialog is mounted; it shows nothing until the dialog is wired in. */
export function EditLedsSlot(_props: EditLedsSlotProps) {
  return null;
}
