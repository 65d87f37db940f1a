// @vitest-environment happy-dom
// The rename dialog against a stand-in core over a real WebSocket.
import { cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, describe, expect, test, vi } from "vitest";
import { FakeCore } from "@velkora/web-core/test/fakeCore";
import { renderThemed, startStandInCore, stopStandInCore } from "../../test/standInCore";
import { noticesSettled, toaster } from "../notices";
import { NICKNAME_MAX_LENGTH, RenameDialog } from "./RenameDialog";

let core: FakeCore;

beforeAll(async () => {
  core = await startStandInCore();
});

afterEach(cleanup);

afterAll(() => stopStandInCore(core));

function open(onOpenChange = vi.fn()) {
  renderThemed(
    <RenameDialog open onOpenChange={onOpenChange} kind="device" port="COM3" nickname="Desk" deviceName="Desk" deviceModel="Aura Strip" />,
  );
  return { onOpenChange, field: screen.getByRole("textbox") as HTMLInputElement };
}

describe("the rename dialog", () => {
  test("starts from the current nickname, caps the length and offers the model as fallback", () => {
    const { field } = open();
    expect(field.value).toBe("Desk");
    expect(field.maxLength).toBe(NICKNAME_MAX_LENGTH);
    expect(field.placeholder).toBe("Aura Strip");
    expect(screen.getByText("Leave this empty to clear the nickname and fall back to Aura Strip")).toBeTruthy();
  });

  test("a nickname of spaces is sent as null; a failure keeps the dialog open with the text as typed", async () => {
    const create = vi.spyOn(toaster, "create");
    const { field, onOpenChange } = open();
    fireEvent.change(field, { target: { value: "   " } });
    const sent = core.received.length;
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    const request = await core.request(sent);
    expect(request.method).toBe("set_device_nickname");
    expect(request.params).toEqual({ port: "COM3", nickname: null });
    await waitFor(() => expect((screen.getByRole("button", { name: "Cancel" }) as HTMLButtonElement).disabled).toBe(true));

    core.fail(request.id, "Device not found");
    await waitFor(() => expect((screen.getByRole("button", { name: "Cancel" }) as HTMLButtonElement).disabled).toBe(false));
    await noticesSettled();
    expect(onOpenChange).not.toHaveBeenCalled();
    expect(field.value).toBe("   ");
    expect(create).toHaveBeenCalledWith(expect.objectContaining({ type: "error", title: "Failed to save nickname" }));
  });

  test("a saved nickname is trimmed and closes the dialog", async () => {
    const { field, onOpenChange } = open();
    fireEvent.change(field, { target: { value: "  Shelf  " } });
    const sent = core.received.length;
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    const request = await core.request(sent);
    expect(request.params).toEqual({ port: "COM3", nickname: "Shelf" });
    core.reply(request.id, null);
    await waitFor(() => expect(onOpenChange).toHaveBeenCalledWith(false));
  });
});
