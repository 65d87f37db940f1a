// @vitest-environment happy-dom
// The Add LEDs dialog inside the shell (a stand-in page bridge): the preset list and the Save
// Matrix Preset dialog, with core calls going to a stand-in core over a real WebSocket.
import { ChakraProvider } from "@chakra-ui/react";
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, describe, expect, test, vi } from "vitest";
import { WebSocket } from "ws";
import { type LayoutPreset, type OutputDto } from "../../api";
import { output } from "../../test/devices";
import { FakeCore } from "@velkora/web-core/test/fakeCore";
import { pageSystem } from "../../theme";
import { initEnglishMessages } from "../../test/standInCore";
import { noticesSettled, toaster } from "../notices";
import { LedAddDialog } from "./LedAddDialog";
import { matrixStore } from "./matrixStore";

let core: FakeCore;
const invoked: { command: string; args: Record<string, unknown> | undefined }[] = [];

function preset(name: string, brand: string, leds: number, deviceType = "Fan"): LayoutPreset {
  return {
    filePath: `/layouts/${brand}/${name}.json`,
    productName: name,
    displayName: name,
    brand,
    deviceType,
    width: leds,
    height: 1,
    ledCoordinates: Array.from({ length: leds }, (_, x) => [x, 0] as [number, number]),
  };
}

let presets: LayoutPreset[] = [];

beforeAll(async () => {
  core = await FakeCore.start();
  core.server.on("connection", (socket) => {
    socket.on("message", (data) => core.reply((JSON.parse(String(data)) as { id: number }).id, null, socket));
  });
  vi.stubGlobal("WebSocket", WebSocket);
  vi.stubGlobal("__VELKORA__", {
    os: { platform: "linux", family: "unix", type: "linux", arch: "x86_64", eol: "\n", exe_extension: "" },
    listen: async () => async () => undefined,
    invoke: async (command: string, args?: Record<string, unknown>) => {
      if (command !== "log.log") invoked.push({ command, args });
      if (command === "get_core_ws_connection") return { wsUrl: core.url };
      if (command === "scan_layout_presets") return presets;
      if (command === "save_layout_preset") {
        const request = (args?.request ?? {}) as { displayName?: string; productName: string };
        return { ...preset(request.productName, "Acme", 3), displayName: request.displayName ?? `${request.productName} - 3 LED` };
      }
      return null;
    },
  });
  await initEnglishMessages();
});

afterEach(cleanup);

afterAll(async () => {
  vi.unstubAllGlobals();
  await core.stop();
});

function openAdd(usedLeds: number) {
  const onAddLeds = vi.fn();
  const out: OutputDto = {
    ...output({ id: "o", leds: usedLeds }),
    capabilities: { editable: true, min_total_leds: 0, max_total_leds: 300, allowed_total_leds: [] },
  };
  render(
    <ChakraProvider value={pageSystem}>
      <LedAddDialog open onOpenChange={vi.fn()} port="p" output={out} usedLeds={usedLeds} onAddLeds={onAddLeds} />
    </ChakraProvider>,
  );
  return { onAddLeds, confirm: () => screen.getByTestId("led-add-confirm") as HTMLButtonElement };
}

describe("presets", () => {
  test("a budget of 10 dims a preset of 12; search and type filter narrow the brand groups", async () => {
    presets = [preset("Big Fan", "Acme", 12), preset("Small RGB Fan", "Acme", 4), preset("Strip", "", 6, "Strip")];
    const { onAddLeds, confirm } = openAdd(290);
    fireEvent.click(screen.getByText("Preset"));
    await screen.findByText("Big Fan");
    expect(screen.getByText("Other")).toBeTruthy();
    const big = document.querySelector('[data-preset="/layouts/Acme/Big Fan.json"]') as HTMLElement;
    expect(big.getAttribute("aria-disabled")).toBe("true");
    fireEvent.click(big);
    expect(confirm().disabled).toBe(true);

    fireEvent.change(screen.getByPlaceholderText("Search presets..."), { target: { value: " rgb " } });
    const shown = () => [...document.querySelectorAll("[data-preset]")].map((card) => card.getAttribute("data-preset"));
    expect(shown()).toEqual(["/layouts/Acme/Small RGB Fan.json"]);
    fireEvent.click(screen.getByText("Small RGB Fan"));
    fireEvent.click(confirm());
    expect(onAddLeds).toHaveBeenCalledWith({ name: "Small RGB Fan", count: 4, mode: "preset", indices: [0, 1, 2, 3], rows: 1, cols: 4 });

    fireEvent.change(screen.getByPlaceholderText("Search presets..."), { target: { value: "nothing" } });
    expect(screen.getByText("No matching presets found")).toBeTruthy();
  });
});

describe("the Save Matrix Preset dialog", () => {
  test("saves the normalised cells with trimmed fields, reloads the presets and names the saved preset", async () => {
    presets = [];
    const create = vi.spyOn(toaster, "create");
    openAdd(0);
    fireEvent.click(screen.getByText("Matrix"));
    const button = await screen.findByRole("button", { name: "Save as preset" });
    expect((button as HTMLButtonElement).disabled).toBe(true);
    matrixStore.hydrate([{ col: 5, row: 5 }, { col: 6, row: 5 }, { col: 5, row: 6 }], 300);
    await waitFor(() => expect((button as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(button);
    const dialog = await screen.findByTestId("preset-save-dialog");
    expect(within(dialog).getByText("3 LEDs")).toBeTruthy();
    expect(within(dialog).getByText("2 × 2 matrix")).toBeTruthy();
    const save = within(dialog).getByTestId("preset-save-confirm") as HTMLButtonElement;
    fireEvent.change(within(dialog).getByPlaceholderText("PRODUCT_NAME"), { target: { value: "  Fan X " } });
    expect(save.disabled).toBe(true);
    fireEvent.change(within(dialog).getByPlaceholderText("BRAND"), { target: { value: " Acme" } });
    expect(within(dialog).getByPlaceholderText("Fan X - 3 LED")).toBeTruthy();
    const before = invoked.length;
    fireEvent.click(save);
    await waitFor(() => expect(screen.queryByTestId("preset-save-dialog")).toBeNull());
    const calls = invoked.slice(before);
    expect(calls[0]).toEqual({
      command: "save_layout_preset",
      args: { request: { productName: "Fan X", brand: "Acme", width: 2, height: 2, indices: [0, 1, 2] } },
    });
    expect(calls.map((call) => call.command)).toContain("scan_layout_presets");
    await noticesSettled();
    expect(create).toHaveBeenCalledWith(
      expect.objectContaining({ type: "success", title: "Preset Saved", description: '"Fan X - 3 LED" is now available in the preset list.' }),
    );
  });
});
