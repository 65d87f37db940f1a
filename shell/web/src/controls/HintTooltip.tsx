import { Portal, Tooltip } from "@chakra-ui/react";
import type { ReactElement, ReactNode, RefObject } from "react";
import { WakeOnUse } from "./WakeOnUse";

type KitRootProps = Omit<Tooltip.RootProps, "children">;

export interface HintTooltipProps extends KitRootProps {
  children: ReactElement;
  content: ReactNode;
  showArrow?: boolean;
  portalled?: boolean;
  portalRef?: RefObject<HTMLElement | null>;
  contentProps?: Tooltip.ContentProps;
}

/**
 * A tooltip around one child; the kit tooltip's own properties (open delay, placement) pass through.
 * The kit's tooltip is there from the first time the pointer or the focus reaches the child (or
 * from the start, when it is opened from outside).
 */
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
    <WakeOnUse
      on={["pointer", "focus"]}
      awake={rootProps.open !== undefined || rootProps.defaultOpen === true}
      render={(trigger) => (
        <Tooltip.Root {...rootProps}>
          <Tooltip.Trigger asChild>{trigger}</Tooltip.Trigger>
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
      )}
    >
      {children}
    </WakeOnUse>
  );
}
