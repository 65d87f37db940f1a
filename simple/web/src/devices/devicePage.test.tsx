// @vitest-environment happy-dom
import { act, cleanup, configure, fireEvent, waitFor } from "@testing-library/react";
import { FakeCore } from "@velkora/web-core/test/fakeCore";
import { afterAll, afterEach, beforeAll, describe, expect, test } from "vitest";
import { RootView } from "../App";
import type { DeviceDto, EffectDto } from "../api/types";
import { Toaster } from "../frame/toaster";
import { renderInPage, startAnsweringCore } from "../test/answeringCore";

const mode = (effect: string | null, params: Record<string, unknown> = {}) => ({
  mode: { selected_effect_id: effect, effective_effect_id: effect, effective_is_paused: false, effective_params: params },
  brightness: { effective_value: 80, is_following: false },
  power: { effective_is_off: false },
});

const lamp = (effect: string, params: Record<string, unknown> = {}, editable = false): DeviceDto =>
  ({
    port: "lamp",
    id: "lamp",
    name: "",
    model: "Desk Lamp",
    description: "",
    serial_id: "",
    device_type: "Light",
    outputs: [
      {
        id: "bulb",
        name: "Bulb",
        output_type: "Linear",
        leds_count: 8,
        capabilities: { editable, min_total_leds: 1, max_total_leds: 60, allowed_total_leds: [] },
        segments: editable ? [] : [{ id: "s", name: "s", segment_type: "Linear", leds_count: 8, ...mode(null) }],
        ...mode(null),
      },
    ],
    ...mode(effect, params),
  }) as unknown as DeviceDto;

const effects: EffectDto[] = [
  { id: "glow", name: { raw: "Glow", byLocale: {} }, icon: "Sun", params: [] },
  {
    id: "wave",
    name: { raw: "Wave", byLocale: {} },
    icon: "Activity",
    params: [{ key: "mirror", label: { raw: "Mirror", byLocale: {} }, type: "toggle", default: false }],
  },
];

// A loaded machine (the whole suite in parallel) slows the page and the stand-in core down.
configure({ asyncUtilTimeout: 5_000 });

describe("the device page against a core", { timeout: 30_000 }, () => {
  let core: FakeCore;
  let answers: Record<string, unknown>;

  beforeAll(async () => {
    core = await startAnsweringCore(() => answers);
  });

  afterEach(() => {
    cleanup();
    core.received.length = 0;
  });
  afterAll(async () => {
    await core.stop();
  });

  const requests = (method: string) => core.received.filter((entry) => entry.method === method).map((entry) => entry.params);
  const renderRoot = () =>
    renderInPage(
      <>
        <RootView />
        <Toaster />
      </>,
    );
  const find = <T extends Element>(selector: string) =>
    waitFor(() => {
      const element = document.querySelector(selector);
      expect(element, selector).not.toBeNull();
      return element as T;
    });

  test("a mode switch: nothing for the effect already running, one call, a refresh and 400 ms of pending", async () => {
    let current = lamp("glow");
    answers = {
      get_devices: () => [current],
      get_device: () => current,
      get_effects: effects,
      get_linked_control: { enabled: false },
      set_scope_effect: (params: { effectId: string }) => {
        current = lamp(params.effectId, { mirror: false });
        return null;
      },
      update_scope_effect_params: new Error("Core busy"),
    };
    renderRoot();
    fireEvent.click(await find('[data-device-port="lamp"]'));
    const glow = await find<HTMLElement>('.mode-card[data-effect-id="glow"]');
    expect(glow.classList.contains("active")).toBe(true);
    fireEvent.click(glow);
    const wave = await find<HTMLElement>('.mode-card[data-effect-id="wave"]');
    const started = Date.now();
    fireEvent.click(wave);
    fireEvent.click(glow);
    await waitFor(() => expect(requests("set_scope_effect")).toEqual([{ port: "lamp", effectId: "wave" }]));
    expect(wave.classList.contains("pending")).toBe(true);
    expect(glow.classList.contains("dimmed")).toBe(true);
    await waitFor(() => expect(wave.classList.contains("pending")).toBe(false));
    expect(Date.now() - started).toBeGreaterThanOrEqual(390);
    expect(requests("get_device")).toContainEqual({ port: "lamp" });
    expect(wave.classList.contains("active")).toBe(true);

    // A commit the core refuses puts the toggle back to the core's value.
    const mirror = await find<HTMLElement>('[data-control="param-mirror"] [data-part="control"]');
    const input = document.querySelector('[data-control="param-mirror"] input') as HTMLInputElement;
    expect(input.checked).toBe(false);
    await act(async () => {
      fireEvent.click(mirror);
    });
    await waitFor(() => expect(requests("update_scope_effect_params")).toEqual([{ port: "lamp", params: { mirror: true } }]));
    await waitFor(() => expect((document.querySelector('[data-control="param-mirror"] input') as HTMLInputElement).checked).toBe(false));
  });

  test("an editable device without segments opens the LED count dialog by itself; cancelling goes back to the grid", async () => {
    answers = {
      get_devices: [lamp("glow", {}, true)],
      get_device: lamp("glow", {}, true),
      get_effects: effects,
      get_linked_control: { enabled: false },
      begin_led_edit_preview: null,
      update_led_edit_preview: null,
      keepalive_led_edit_preview: null,
      end_led_edit_preview: null,
    };
    renderRoot();
    fireEvent.click(await find('[data-device-port="lamp"]'));
    const dialog = await find<HTMLElement>('[data-dialog="led-count"]');
    await waitFor(() => expect(dialog.querySelector(".led-count-input")).not.toBeNull());
    // Save is enabled at once: the output has no segment yet.
    const save = dialog.querySelector('[data-action="save-leds"]') as HTMLButtonElement;
    expect(save.disabled).toBe(false);
    await waitFor(() => expect(requests("update_led_edit_preview")).toHaveLength(1));
    expect(requests("begin_led_edit_preview")[0]).toMatchObject({ port: "lamp", outputId: "bulb" });
    const cancel = [...dialog.querySelectorAll("button")].find((b) => b.textContent === "Cancel") as HTMLButtonElement;
    fireEvent.click(cancel);
    await find('[data-device-port="lamp"] .device-grid-name');
    await waitFor(() => expect(requests("end_led_edit_preview")).toHaveLength(1));
  });
});
