import { Portal, Tooltip as KitTooltip } from "@chakra-ui/react";
import type { ReactElement, ReactNode } from "react";

export interface TooltipProps {
  children: ReactElement;
  content: ReactNode;
  placement?: "top" | "bottom" | "left" | "right" | "bottom-start" | "bottom-end";
  openDelay?: number;
  disabled?: boolean;
}

/** A tooltip around one trigger; a disabled tooltip shows the trigger alone. */
export function Tooltip({ children, content, placement = "bottom", openDelay = 150, disabled = false }: TooltipProps) {
  if (disabled) return children;
  return (
    <KitTooltip.Root openDelay={openDelay} closeDelay={0} positioning={{ placement }}>
      <KitTooltip.Trigger asChild>{children}</KitTooltip.Trigger>
      <Portal>
        <KitTooltip.Positioner>
          <KitTooltip.Content>{content}</KitTooltip.Content>
        </KitTooltip.Positioner>
      </Portal>
    </KitTooltip.Root>
  );
}
