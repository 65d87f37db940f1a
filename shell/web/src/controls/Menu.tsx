import { Menu, Portal } from "@chakra-ui/react";
import type { ReactNode } from "react";

export { Menu };

export interface MenuPanelProps extends Menu.ContentProps {
  children?: ReactNode;
  portalled?: boolean;
}

/** A menu's panel in its own layer; its look comes from the global menu styles. */
export function MenuPanel({ children, portalled = true, ...props }: MenuPanelProps) {
  return (
    <Portal disabled={!portalled}>
      <Menu.Positioner>
        <Menu.Content {...props}>{children}</Menu.Content>
      </Menu.Positioner>
    </Portal>
  );
}
