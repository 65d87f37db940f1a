// @vitest-environment happy-dom
// The LED layout dialogs against a stand-in core over a real WebSocket.
import { ChakraProvider } from "@chakra-ui/react";
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, test, vi } from "vitest";
import { WebSocket } from "ws";
import { type DeviceDto, type OutputDto } from "../../api";
import { device, output } from "../../test/devices";
import { FakeCore } from "@velkora/web-core/test/fakeCore";
import { pageSystem } from "../../theme";
import { initEnglishMessages } from "../../test/standInCore";
import { noticesSettled, toaster } from "../notices";
import { LedAddDialog } from "./LedAddDialog";
import { LedEditDialog } from "./LedEditDialog";
import type { SegmentDraft } from "./segmentModel";

let core: FakeCore;
let current: DeviceDto;
let failSegments: string | null = null;

beforeAll(async () => {
  core = await FakeCore.start();
  core.server.on("connection", (socket) => {
    socket.on("message", (data) => {
      const { id, method } = JSON.parse(String(data)) as { id: number; method: string };
      if (method === "get_device") core.reply(id, current, socket);
      else if (method === "set_output_segments" && failSegments !== null) core.fail(id, failSegments, socket);
      else core.reply(id, null, socket);
    });
  });
  vi.stubGlobal("WebSocket", WebSocket);
  vi.stubGlobal("location", { search: `?ws=${core.url}` });
  await initEnglishMessages();
});

beforeEach(() => {
  failSegments = null;
});

afterEach(cleanup);

afterAll(async () => {
  vi.unstubAllGlobals();
  await core.stop();
});

const flip = { flip_horizontal: true, flip_vertical: false };

function editable(out: OutputDto, min: number, max: number): OutputDto {
  return { ...out, capabilities: { editable: true, min_total_leds: min, max_total_leds: max, allowed_total_leds: [] } };
}

function openEdit(dto: DeviceDto) {
  current = dto;
  const onOpenChange = vi.fn();
  const sent = core.received.length;
  render(
    <ChakraProvider value={pageSystem}>
      <LedEditDialog open onOpenChange={onOpenChange} port={dto.port} deviceName="Desk Strip" />
    </ChakraProvider>,
  );
  const since = () => core.received.slice(sent);
  const saveButton = () => screen.getByTestId("led-edit-save") as HTMLButtonElement;
  return { onOpenChange, since, saveButton };
}

const sentOf = (requests: { method: string; params: unknown }[], method: string) =>
  requests.filter((request) => request.method === method).map((request) => request.params);

describe("the Edit LEDs dialog while it loads", () => {
  test("shows its spinner from the first paint on, never the empty state of a device without LEDs", async () => {
    // Every text the dialog ever put in the page, as it was when put there.
    const added: string[] = [];
    const observer = new MutationObserver((records) => {
      for (const record of records) for (const node of record.addedNodes) added.push(node.textContent ?? "");
    });
    observer.observe(document.body, { childList: true, subtree: true });
    openEdit(device({ port: "loading", outputs: [] }));
    current.outputs = [editable(output({ id: "o", leds: 30 }), 1, 300)];
    await screen.findByText("Output o");
    observer.disconnect();
    expect(added.some((text) => text.includes("Fetching device layout..."))).toBe(true);
    expect(added.filter((text) => text.includes("No configurable LEDs"))).toEqual([]);
    // The preview session ends before the next test counts its requests.
    cleanup();
    await core.until(() => core.received.some((r) => r.method === "end_led_edit_preview" && (r.params as { port: string }).port === "loading"));
  });
});

describe("the Edit LEDs dialog in simple mode", () => {
  test("sends one line per changed output, keeping the first segment's id and flip; the preview runs on one chain", async () => {
    const a = editable(output({ id: "a", segments: [{ id: "seg1", leds: 60 }] }), 1, 100);
    a.segments = a.segments.map((segment) => ({ ...segment, transform: flip }));
    const b = editable(output({ id: "b", leds: 12 }), 0, 50);
    const { since, saveButton, onOpenChange } = openEdit(device({ port: "p1", outputs: [] }));
    current.outputs = [a, b];
    await screen.findByText("Output a");
    expect(screen.getByTestId("led-edit-dialog").dataset.mode).toBe("simple");
    // An output without segments is a change at once.
    expect(saveButton().disabled).toBe(false);

    fireEvent.change(document.querySelector('input[name="count-a"]') as HTMLInputElement, { target: { value: "61" } });
    await waitFor(() => expect(screen.getAllByTestId("output-badge")[0]?.textContent).toBe("61 / 100 LEDs"));
    await core.until(
      () => since().some((request) => (request.params as { colors?: unknown[] }).colors?.length === 61),
      "the preview of 61 LEDs",
    );
    fireEvent.click(saveButton());
    await waitFor(() => expect(onOpenChange).toHaveBeenCalledWith(false));

    const segments = sentOf(since(), "set_output_segments") as { outputId: string; segments: unknown[] }[];
    expect(segments.map((call) => call.outputId)).toEqual(["a", "b"]);
    expect(segments[0]?.segments).toEqual([{ id: "seg1", name: "Output a", segment_type: "Linear", leds_count: 61, transform: flip }]);
    const fresh = segments[1]?.segments[0] as { id: string };
    expect(fresh).toEqual({ id: fresh.id, name: "Output b", segment_type: "Linear", leds_count: 12 });
    expect(fresh.id).toMatch(/^[a-z0-9]{1,7}$/);

    // The saved device's count comes back from the core after the save and is previewed again
    // before the dialog is taken down.
    const previewsOfA61 = () =>
      sentOf(since(), "update_led_edit_preview").filter((params) => {
        const update = params as { outputId: string; colors?: unknown[] };
        return update.outputId === "a" && update.colors?.length === 61;
      }).length;
    await core.until(() => previewsOfA61() === 2, "the preview of the saved count");
    cleanup();
    await core.until(() => sentOf(since(), "end_led_edit_preview").length === 2, "the sessions to end");
    const preview = since().filter((request) => request.method.endsWith("_led_edit_preview") && request.method !== "keepalive_led_edit_preview");
    const lines = preview.map((request) => {
      const params = request.params as { outputId: string; offset?: number; colors?: { r: number; g: number }[] };
      const colors = params.colors ?? [];
      return `${request.method.replace("_led_edit_preview", "")}:${params.outputId}:${colors.length}`;
    });
    // The dialog stays open here (its opener is a stand-in), so the count that the saved device
    // reports (60) is shown again: a shorter payload, padded with black to the 61 LEDs lit before.
    expect(lines).toEqual(["begin:a:0", "begin:b:0", "update:a:60", "update:b:12", "update:a:61", "update:a:61", "end:a:0", "end:b:0"]);
    const grown = preview[4]?.params as { colors: { r: number; g: number }[] };
    expect([grown.colors[0]?.r, grown.colors[59]?.g, grown.colors[60]?.r]).toEqual([255, 255, 255]);
    const shrunk = preview[5]?.params as { colors: { r: number; g: number; b: number }[] };
    expect([shrunk.colors[59], shrunk.colors[60]]).toEqual([{ r: 255, g: 0, b: 0 }, { r: 0, g: 0, b: 0 }]);
  });

  test("a count above the maximum stops the save before anything is sent", async () => {
    const create = vi.spyOn(toaster, "create");
    // Without segments the output counts as changed; its reported 60 LEDs exceed its maximum.
    const a = editable(output({ id: "a", leds: 60 }), 0, 40);
    const { since, saveButton } = openEdit(device({ port: "p2", outputs: [] }));
    current.outputs = [a];
    await screen.findByText("Output a");
    fireEvent.click(saveButton());
    await noticesSettled();
    expect(create).toHaveBeenCalledWith(
      expect.objectContaining({ type: "error", title: "Save Failed", description: "Output a total LEDs (60) exceeds limit (40)" }),
    );
    expect(sentOf(since(), "set_output_segments")).toEqual([]);
  });
});

describe("the Edit LEDs dialog in full mode", () => {
  function twoOutputs() {
    const one = editable(output({ id: "one", segments: [{ id: "a", leds: 10 }, { id: "b", leds: 20 }] }), 0, 100);
    one.segments = one.segments.map((segment) => ({ ...segment, transform: flip }));
    const two = editable(output({ id: "two", segments: [{ id: "c", leds: 5 }, { id: "d", leds: 5 }] }), 8, 100);
    return [one, two];
  }

  const card = (outputId: string, segmentId: string) =>
    document.querySelector(`[data-output="${outputId}"] [data-segment="${segmentId}"]`) as HTMLElement;

  test("a total below the minimum names that output and sends nothing, not even for the first one", async () => {
    const create = vi.spyOn(toaster, "create");
    const { since, saveButton } = openEdit(device({ port: "p3", outputs: [] }));
    current.outputs = twoOutputs();
    await screen.findByText("Output one");
    expect(screen.getByTestId("led-edit-dialog").dataset.mode).toBe("full");
    expect(saveButton().disabled).toBe(true);
    fireEvent.click(within(card("one", "a")).getByRole("button", { name: "Delete" }));
    fireEvent.click(within(card("two", "d")).getByRole("button", { name: "Delete" }));
    fireEvent.click(saveButton());
    await noticesSettled();
    expect(create).toHaveBeenCalledWith(
      expect.objectContaining({ title: "Save Failed", description: "Output two total LEDs (5) is below minimum requirement (8)" }),
    );
    expect(sentOf(since(), "set_output_segments")).toEqual([]);
  });

  test("deletes, keeps the untouched segment with its flip, appends a new line; a core refusal stays open", async () => {
    const create = vi.spyOn(toaster, "create");
    const { since, saveButton, onOpenChange } = openEdit(device({ port: "p4", outputs: [] }));
    current.outputs = twoOutputs();
    await screen.findByText("Output one");
    fireEvent.click(within(card("one", "a")).getByRole("button", { name: "Delete" }));
    expect(screen.getAllByTestId("output-badge")[0]?.textContent).toBe("20 / 100 LEDs");

    fireEvent.click(screen.getAllByTestId("add-segment")[0]!);
    const add = await screen.findByTestId("led-add-dialog");
    fireEvent.click(within(add).getByText("Line"));
    fireEvent.change(within(add).getByRole("spinbutton"), { target: { value: "5" } });
    fireEvent.click(within(add).getByRole("button", { name: "Confirm Add" }));
    await waitFor(() => expect(screen.queryByTestId("led-add-dialog")).toBeNull());
    expect(screen.getAllByTestId("output-badge")[0]?.textContent).toBe("25 / 100 LEDs");

    failSegments = "Output 'one' LED count 25 is not allowed";
    fireEvent.click(saveButton());
    await noticesSettled();
    await waitFor(() =>
      expect(create).toHaveBeenCalledWith(
        expect.objectContaining({ title: "Save Failed", description: "Output 'one' LED count 25 is not allowed", duration: 5000 }),
      ),
    );
    expect(onOpenChange).not.toHaveBeenCalled();
    await waitFor(() => expect(saveButton().disabled).toBe(false));

    failSegments = null;
    fireEvent.click(saveButton());
    await waitFor(() => expect(onOpenChange).toHaveBeenCalledWith(false));
    const calls = sentOf(since(), "set_output_segments") as { outputId: string; segments: { id: string }[] }[];
    expect(calls).toHaveLength(2);
    const body = calls[1]?.segments ?? [];
    expect(body).toEqual([
      { id: "b", name: "Segment b", segment_type: "Linear", leds_count: 20, transform: flip },
      { id: body[1]?.id, name: "Custom · Line", segment_type: "Linear", leds_count: 5 },
    ]);
    expect(["a", "b"]).not.toContain(body[1]?.id);
  });
});

describe("the Add LEDs dialog", () => {
  function openAdd(initialData: SegmentDraft | null, max = 300, used = 290) {
    const onAddLeds = vi.fn();
    const onOpenChange = vi.fn();
    const out = editable(output({ id: "o", leds: 290 }), 0, max);
    render(
      <ChakraProvider value={pageSystem}>
        <LedAddDialog
          open
          onOpenChange={onOpenChange}
          port="p5"
          output={out}
          usedLeds={used}
          previewOffsetLeds={used}
          initialData={initialData}
          onAddLeds={onAddLeds}
        />
      </ChakraProvider>,
    );
    return { onAddLeds, onOpenChange, confirm: () => screen.getByTestId("led-add-confirm") as HTMLButtonElement };
  }

  test("a budget of 300 - 290: a line of 11 gives the limit toast naming 10, a line of 8 is handed over", async () => {
    const create = vi.spyOn(toaster, "create");
    const { onAddLeds, onOpenChange, confirm } = openAdd({ id: "x", name: "Shelf", mode: "line", count: 11 });
    expect(screen.getByText("Max 10 LEDs supported")).toBeTruthy();
    expect(confirm().textContent).toBe("Save Changes");
    fireEvent.click(confirm());
    await noticesSettled();
    expect(create).toHaveBeenCalledWith(
      expect.objectContaining({ title: "Add Failed", description: "LED count exceeds limit, max 10 LEDs can be added", duration: 4000 }),
    );
    expect(onAddLeds).not.toHaveBeenCalled();
    // A typed value is clamped into 1..10.
    fireEvent.change(screen.getByRole("spinbutton"), { target: { value: "70" } });
    expect((screen.getByRole("spinbutton") as HTMLInputElement).value).toBe("10");
    fireEvent.change(screen.getByRole("spinbutton"), { target: { value: "8" } });
    fireEvent.change(screen.getByRole("textbox"), { target: { value: "   " } });
    fireEvent.click(confirm());
    expect(onAddLeds).toHaveBeenCalledWith({ id: "x", count: 8, mode: "line" });
    expect(onOpenChange).toHaveBeenCalledWith(false);
  });

  test("with no budget left nothing can be confirmed; a matrix's auto fill for 131 LEDs starts at 64 x 1", async () => {
    const { confirm } = openAdd(null, 300, 300);
    expect(confirm().disabled).toBe(true);
    fireEvent.click(screen.getByText("Point"));
    expect(confirm().disabled).toBe(true);
    cleanup();

    openAdd(null, 131, 0);
    fireEvent.click(screen.getByText("Matrix"));
    fireEvent.click(await screen.findByRole("button", { name: "Auto Fill" }));
    const form = await screen.findByTestId("matrix-fill");
    await waitFor(() => expect((within(form).getByRole("spinbutton", { name: "Rows" }) as HTMLInputElement).value).toBe("64"));
    expect((within(form).getByRole("spinbutton", { name: "Cols" }) as HTMLInputElement).value).toBe("1");
    expect(within(form).getByTestId("matrix-fill-confirm").textContent).toBe("Auto Fill (64)");
    fireEvent.change(within(form).getByRole("spinbutton", { name: "Cols" }), { target: { value: "3" } });
    expect(within(form).getByTestId("matrix-fill-confirm").textContent).toBe("192 > 131");
    fireEvent.change(within(form).getByRole("spinbutton", { name: "Cols" }), { target: { value: "1" } });
    fireEvent.click(within(form).getByTestId("matrix-fill-confirm"));
    await waitFor(() => expect(screen.getByTestId("matrix-selected").textContent).toBe("Selected 64 / 131"));
    expect(confirm().disabled).toBe(false);
  });
});
