// @vitest-environment happy-dom
import { ChakraProvider, Menu } from "@chakra-ui/react";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, describe, expect, test, vi } from "vitest";
import { pageSystem } from "@velkora/web-core/theme/system";
import { HintTooltip } from "./HintTooltip";
import { MenuPanel } from "./Menu";
import { WakeOnUse } from "./WakeOnUse";

afterEach(cleanup);

function withKit(children: ReactNode) {
  return <ChakraProvider value={pageSystem}>{children}</ChakraProvider>;
}

const isKitTrigger = (element: HTMLElement) => element.getAttribute("data-scope") === "tooltip";

describe("HintTooltip", () => {
  test("the child is drawn bare until the pointer comes over it, then the tooltip opens after its delay", async () => {
    const onPointerEnter = vi.fn();
    render(
      withKit(
        <HintTooltip content="load:1" openDelay={0}>
          <button type="button" className="tool" onPointerEnter={onPointerEnter}>
            Tool
          </button>
        </HintTooltip>,
      ),
    );
    const bare = screen.getByRole("button", { name: "Tool" });
    expect(isKitTrigger(bare)).toBe(false);
    expect(screen.queryByRole("tooltip")).toBeNull();

    fireEvent.pointerEnter(bare, { pointerType: "mouse", clientX: 4, clientY: 4 });
    expect(onPointerEnter).toHaveBeenCalledTimes(1);
    await waitFor(() => expect(screen.getByRole("tooltip").textContent).toBe("load:1"));
    const woken = screen.getByRole("button", { name: "Tool" });
    expect(isKitTrigger(woken)).toBe(true);
    expect(woken.className).toContain("tool");
  });

  test("a touch does not wake it; the focus does, and stays on the element", async () => {
    render(
      withKit(
        <HintTooltip content="Settings" openDelay={0}>
          <button type="button">Open</button>
        </HintTooltip>,
      ),
    );
    const bare = screen.getByRole("button", { name: "Open" });
    fireEvent.pointerEnter(bare, { pointerType: "touch" });
    expect(isKitTrigger(screen.getByRole("button", { name: "Open" }))).toBe(false);

    // The kit shows a tooltip for a focus that comes from the keyboard.
    fireEvent.keyDown(document.body, { key: "Tab" });
    act(() => bare.focus());
    await waitFor(() => expect(screen.getByRole("tooltip").textContent).toBe("Settings"));
    const woken = screen.getByRole("button", { name: "Open" });
    expect(isKitTrigger(woken)).toBe(true);
    expect(document.activeElement).toBe(woken);
  });

  test("a tooltip opened from outside is there from the start", () => {
    render(
      withKit(
        <HintTooltip content="Always" open>
          <span>Held</span>
        </HintTooltip>,
      ),
    );
    expect(isKitTrigger(screen.getByText("Held"))).toBe(true);
    expect(screen.getByRole("tooltip").textContent).toBe("Always");
  });
});

describe("WakeOnUse around a context menu", () => {
  function RowWithMenu({ ready }: { ready: () => Promise<unknown> }) {
    return withKit(
      <WakeOnUse
        on={["contextmenu"]}
        ready={ready}
        render={(row) => (
          <Menu.Root>
            <Menu.ContextTrigger asChild>{row}</Menu.ContextTrigger>
            <MenuPanel portalled={false}>
              <Menu.Item value="rename-device">Rename Device</Menu.Item>
            </MenuPanel>
          </Menu.Root>
        )}
      >
        <div role="treeitem" tabIndex={0}>
          Load Strip 1
        </div>
      </WakeOnUse>,
    );
  }

  test("the first context-menu request opens the menu once the part is ready, and later ones as the kit does", async () => {
    let loaded: () => void = () => undefined;
    const ready = vi.fn(() => new Promise<void>((resolve) => (loaded = resolve)));
    render(<RowWithMenu ready={ready} />);
    const row = screen.getByRole("treeitem");
    const request = new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 30, clientY: 12 });
    act(() => void row.dispatchEvent(request));
    expect(request.defaultPrevented).toBe(true);
    expect(screen.queryByRole("menuitem")).toBeNull();

    // A second request while the part loads asks for it only once.
    fireEvent.contextMenu(row);
    expect(ready).toHaveBeenCalledTimes(1);
    await act(async () => loaded());
    await waitFor(() => expect(screen.getByRole("menu").getAttribute("data-state")).toBe("open"));
    expect(screen.getByRole("menuitem", { name: "Rename Device" })).toBeTruthy();

    fireEvent.keyDown(screen.getByRole("menu"), { key: "Escape" });
    await waitFor(() => expect(screen.getByRole("menu", { hidden: true }).getAttribute("data-state")).toBe("closed"));
    fireEvent.contextMenu(screen.getByRole("treeitem"), { clientX: 40, clientY: 20 });
    await waitFor(() => expect(screen.getByRole("menu").getAttribute("data-state")).toBe("open"));
    expect(ready).toHaveBeenCalledTimes(1);
  });

  test("a part that fails to load leaves the row bare, and the next request tries again", async () => {
    const ready = vi.fn().mockRejectedValueOnce(new Error("chunk failed")).mockResolvedValue(undefined);
    render(<RowWithMenu ready={ready} />);
    await act(async () => void fireEvent.contextMenu(screen.getByRole("treeitem")));
    expect(screen.queryByRole("menuitem")).toBeNull();
    await act(async () => void fireEvent.contextMenu(screen.getByRole("treeitem")));
    await waitFor(() => expect(screen.getByRole("menuitem", { name: "Rename Device" })).toBeTruthy());
    expect(ready).toHaveBeenCalledTimes(2);
  });
});
