import { Switch as KitSwitch } from "@chakra-ui/react";
import type { ReactNode } from "react";

export interface SwitchProps {
  checked: boolean;
  onChange(checked: boolean): void;
  label?: ReactNode;
  description?: ReactNode;
  disabled?: boolean;
}

/** The kit's switch in a full-width row: label and description at the left, the control at the right. */
export function Switch({ checked, onChange, label, description, disabled = false }: SwitchProps) {
  return (
    <KitSwitch.Root
      className="labeled-switch"
      checked={checked}
      disabled={disabled}
      onCheckedChange={(details) => onChange(details.checked)}
    >
      <KitSwitch.HiddenInput />
      <span className="labeled-switch-text">
        {label !== undefined ? <KitSwitch.Label className="labeled-switch-label">{label}</KitSwitch.Label> : null}
        {description !== undefined ? <span className="labeled-switch-description">{description}</span> : null}
      </span>
      <KitSwitch.Control className="labeled-switch-control">
        <KitSwitch.Thumb className="labeled-switch-thumb" />
      </KitSwitch.Control>
    </KitSwitch.Root>
  );
}
