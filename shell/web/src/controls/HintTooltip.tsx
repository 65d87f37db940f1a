import { Portal, Tooltip } from "@chakra-ui/react";
import type { ReactElement, ReactNode, RefObject } from "react";

type KitRootProps = Omit<Tooltip.RootProps, "children">;

export interface HintTooltipProps extends KitRootProps {
  children: ReactElement;
  content: ReactNode;
  showArrow?: boolean;
  portalled?: boolean;
  portalRef?: RefObject<HTMLElement | null>;
  contentProps?: Tooltip.ContentProps;
}

/** A tooltip around one child; the kit tooltip's own properties (open delay, placement) pass through. */
export function HintTooltip({
  children,
  content,
  showArrow = false,
  portalled = true,
  portalRef,
  contentProps,
  ...rootProps
}: HintTooltipProps) {
  return (
    <Tooltip.Root {...rootProps}>
      <Tooltip.Trigger asChild>{children}</Tooltip.Trigger>
      <Portal disabled={!portalled} {...(portalRef === undefined ? {} : { container: portalRef })}>
        <Tooltip.Positioner>
          <Tooltip.Content {...contentProps}>
            {showArrow ? (
              <Tooltip.Arrow>
                <Tooltip.ArrowTip />
              </Tooltip.Arrow>
            ) : null}
            {content}
          </Tooltip.Content>
        </Tooltip.Positioner>
      </Portal>
    </Tooltip.Root>
  );
}
