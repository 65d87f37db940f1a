// @vitest-environment happy-dom
import { ChakraProvider } from "@chakra-ui/react";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, test, vi } from "vitest";
import { pageSystem } from "../../theme";
import { initEnglishMessages } from "../../test/standInCore";
import { WindowCloseDialog } from "./WindowCloseDialog";

beforeAll(async () => {
  await initEnglishMessages();
});

function renderDialog(props: { open: boolean; busy: boolean }, onConfirm = vi.fn(), onCancel = vi.fn()) {
  const view = (p: { open: boolean; busy: boolean }) => (
    <ChakraProvider value={pageSystem}>
      <WindowCloseDialog open={p.open} busy={p.busy} onCancel={onCancel} onConfirm={onConfirm} />
    </ChakraProvider>
  );
  const result = render(view(props));
  return { ...result, update: (p: { open: boolean; busy: boolean }) => result.rerender(view(p)), onConfirm, onCancel };
}

afterEach(cleanup);

const option = (value: string) => document.querySelector(`[role="radio"][data-value="${value}"]`) as HTMLElement;

describe("the window close dialog", () => {
  test("each opening starts from close to tray with remember unchecked", async () => {
    const dialog = renderDialog({ open: true, busy: false });
    expect(option("close_to_tray").getAttribute("aria-checked")).toBe("true");
    fireEvent.click(option("exit_app"));
    fireEvent.click(screen.getByRole("checkbox"));
    fireEvent.click(screen.getByRole("button", { name: "Confirm" }));
    expect(dialog.onConfirm).toHaveBeenCalledWith("exit_app", true);

    dialog.update({ open: false, busy: true });
    await waitFor(() => expect(screen.queryByRole("checkbox")).toBeNull());
    dialog.update({ open: true, busy: false });
    await screen.findByRole("checkbox");
    expect(option("close_to_tray").getAttribute("aria-checked")).toBe("true");
    expect(option("exit_app").getAttribute("aria-checked")).toBe("false");
    expect((screen.getByRole("checkbox") as HTMLInputElement).checked).toBe(false);
  });

  test("the keyboard chooses an option with Space or Enter", () => {
    const dialog = renderDialog({ open: true, busy: false });
    fireEvent.keyDown(option("exit_app"), { key: " " });
    fireEvent.click(screen.getByRole("button", { name: "Confirm" }));
    expect(dialog.onConfirm).toHaveBeenCalledWith("exit_app", false);
  });

  test("while busy, Escape and Cancel do nothing", () => {
    const dialog = renderDialog({ open: true, busy: true });
    fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
    expect(dialog.onCancel).not.toHaveBeenCalled();
    expect((screen.getByRole("button", { name: "Cancel" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByTestId("window-close-dialog")).toBeTruthy();
  });
});
