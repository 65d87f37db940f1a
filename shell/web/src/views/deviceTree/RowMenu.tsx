// The menu of a row of the device tree, opened from the row's context menu; it comes from a chunk
// of its own, which the tree asks for as it is first drawn.
import { Menu } from "@chakra-ui/react";
import { ChevronRight, FlipHorizontal2, FlipVertical2, ListTree, PencilLine, PlugZap, Power } from "lucide-react";
import type { ReactElement } from "react";
import { resolveLocalizedText, useI18n } from "../../api";
import { MenuPanel } from "../../controls";
import { checkedController, type DeviceRowInfo, type ScopeTreeNode } from "./scopeTree";

export interface RowMenuProps {
  node: ScopeTreeNode;
  info: DeviceRowInfo;
  /** The value of the chosen entry ("rename-device", "power-toggle", "flip-horizontal", ...). */
  onAction: (value: string) => void;
  /** The controller chosen in the controller submenu ("auto" or a controller's id). */
  onController: (value: string) => void;
  /** The row that opens the menu. */
  children: ReactElement;
}

export function RowMenu({ node, info, onAction, onController, children }: RowMenuProps) {
  const { t, locale } = useI18n();
  return (
    <Menu.Root onSelect={(details) => onAction(details.value)}>
      <Menu.ContextTrigger asChild>{children}</Menu.ContextTrigger>
      <MenuPanel>
        {node.kind !== "segment" ? (
          <Menu.Item value="rename-device">
            <PencilLine />
            {t(node.kind === "output" ? "sidebar.renameOutput" : "sidebar.renameDevice")}
          </Menu.Item>
        ) : null}
        <Menu.Item value="power-toggle">
          <Power />
          {t(node.isOff ? "sidebar.turnOn" : "sidebar.turnOff")}
        </Menu.Item>
        <Menu.Item value="flip-horizontal" disabled={!node.canFlipHorizontal}>
          <FlipHorizontal2 />
          {t("sidebar.flipHorizontal")}
        </Menu.Item>
        <Menu.Item value="flip-vertical" disabled={!node.canFlipVertical}>
          <FlipVertical2 />
          {t("sidebar.flipVertical")}
        </Menu.Item>
        {info.availableControllers.length > 1 ? (
          <>
            <Menu.Separator />
            <Menu.Root positioning={{ placement: "right-start", gutter: 4 }}>
              <Menu.TriggerItem>
                <PlugZap />
                {t("sidebar.controller")}
                <ChevronRight className="menu-trailing" />
              </Menu.TriggerItem>
              <MenuPanel>
                <Menu.RadioItemGroup
                  value={checkedController(info)}
                  onValueChange={(details) => onController(details.value)}
                >
                  <Menu.RadioItem value="auto">
                    <Menu.ItemIndicator />
                    {t("sidebar.controllerAuto")}
                  </Menu.RadioItem>
                  {info.availableControllers.map((controller) => (
                    <Menu.RadioItem key={controller.id} value={controller.id}>
                      <Menu.ItemIndicator />
                      {resolveLocalizedText(controller.name, locale)}
                    </Menu.RadioItem>
                  ))}
                </Menu.RadioItemGroup>
              </MenuPanel>
            </Menu.Root>
          </>
        ) : null}
        {info.hasEditableOutputs ? (
          <Menu.Item value="led-edit">
            <ListTree />
            {t("sidebar.editLeds")}
          </Menu.Item>
        ) : null}
      </MenuPanel>
    </Menu.Root>
  );
}
