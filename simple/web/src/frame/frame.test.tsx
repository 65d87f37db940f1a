// @vitest-environment happy-dom
import { ChakraProvider } from "@chakra-ui/react";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { FakeCore } from "@velkora/web-core/test/fakeCore";
import { pageSystem } from "@velkora/web-core/theme/system";
import { I18nextProvider } from "react-i18next";
import { afterAll, afterEach, beforeAll, describe, expect, test } from "vitest";
import { WebSocket } from "ws";
import { RootView, deviceTypeKey, pageOrder, toastOfNotification } from "../App";
import type { DeviceDto } from "../api/types";
import { changeLocale, i18n, initLanguages } from "../i18n";
import { Toaster } from "./toaster";

const device = (port: string) =>
  ({ port, model: `Strip ${port}`, outputs: [], mode: {}, power: { effective_is_off: false } }) as unknown as DeviceDto;

describe("toasts of core notifications", () => {
  test.each([
    ["a persistent one with an id stays until dismissed", { type: "persistent", id: "n1", title: "T", description: "D", level: "info" }, { type: "loading", id: "n1", title: "T", description: "D", duration: 1_000_000_000 }],
    ["a persistent one without an id is an ordinary toast by its level", { type: "persistent", title: "T", level: "warning" }, { type: "warning", title: "T" }],
    ["a oneshot error", { type: "oneshot", title: "T", level: "error" }, { type: "error", title: "T" }],
    ["a success", { type: "oneshot", title: "T", level: "success" }, { type: "success", title: "T" }],
    ["an unknown level gives info", { type: "oneshot", title: "T", level: "fatal" }, { type: "info", title: "T" }],
  ])("%s", (_name, data, expected) => {
    expect(toastOfNotification(data)).toEqual(expected);
  });
});

describe("page order", () => {
  const devices = [device("a"), device("b")];
  test.each([
    ["home", "home", null, 0],
    ["a device by its index", "device-detail", "b", 2],
    ["an unknown device", "device-detail", "zz", 1],
    ["settings", "settings", null, 9_999],
  ] as const)("%s", (_name, kind, port, expected) => {
    expect(pageOrder(kind, devices, port)).toBe(expected);
  });
});

test.each([
  ["LedStrip", "device.type.LedStrip"],
  ["Toaster", "device.type.Unknown"],
  ["constructor", "device.type.Unknown"],
])("the device type %s reads as %s", (type, key) => {
  expect(deviceTypeKey(type)).toBe(key);
});

describe("the root view against a core", () => {
  let core: FakeCore;
  // What the stand-in core answers per method; a function gets the params.
  let answers: Record<string, unknown>;

  beforeAll(async () => {
    core = await FakeCore.start();
    core.server.on("connection", (socket) => {
      socket.on("message", (data) => {
        const request = JSON.parse(String(data)) as { id: number; method: string; params: Record<string, unknown> };
        const answer = answers[request.method];
        if (answer instanceof Error) core.fail(request.id, answer.message, socket);
        else core.reply(request.id, typeof answer === "function" ? (answer as (p: unknown) => unknown)(request.params) : (answer ?? null), socket);
      });
    });
    (globalThis as { WebSocket?: unknown }).WebSocket = WebSocket;
    (window as unknown as { happyDOM: { setURL(url: string): void } }).happyDOM.setURL(`http://127.0.0.1/?ws=${encodeURIComponent(core.url)}`);
    await initLanguages({
      announce: async () => undefined,
      store: () => true,
      readStored: () => "en-US",
      browserLanguages: () => [],
      document,
    });
  });

  afterEach(() => cleanup());
  afterAll(async () => {
    await core.stop();
  });

  const requests = (method: string) => core.received.filter((entry) => entry.method === method).map((entry) => entry.params);

  function renderRoot() {
    return render(
      <ChakraProvider value={pageSystem}>
        <I18nextProvider i18n={i18n}>
          <RootView />
          <Toaster />
        </I18nextProvider>
      </ChakraProvider>,
    );
  }

  const visibleBar = (container: HTMLElement) =>
    container.ownerDocument.querySelector(".titlebar > .titlebar-items:not(.titlebar-measure)") as HTMLElement;

  test("linked control takes the selected device as its source, and a failed toggle flips back", async () => {
    answers = { get_devices: [device("a")], get_linked_control: { enabled: false }, set_linked_control: null };
    const { container } = renderRoot();
    const bar = () => visibleBar(container);
    await waitFor(() => expect(bar().querySelector('.connection-dot[data-connection-state="connected"]')).not.toBeNull());
    const linked = await waitFor(() => {
      const button = bar().querySelector('[data-titlebar="linked-control"]');
      expect(button).not.toBeNull();
      return button as HTMLButtonElement;
    });
    fireEvent.click(linked);
    await waitFor(() => expect(requests("set_linked_control")).toHaveLength(1));
    expect(linked.getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(linked);
    await waitFor(() => expect(requests("set_linked_control")).toHaveLength(2));
    // The store selects the first device as soon as the list arrives; turning off sends no source.
    expect(requests("set_linked_control")).toEqual([{ enabled: true, sourcePort: "a" }, { enabled: false }]);

    answers.set_linked_control = new Error("Core busy");
    fireEvent.click(linked);
    expect(linked.getAttribute("aria-pressed")).toBe("true");
    await waitFor(() => expect(linked.getAttribute("aria-pressed")).toBe("false"));

    fireEvent.click(bar().querySelector('[data-titlebar="all-off"]') as HTMLElement);
    fireEvent.click(bar().querySelector('[data-titlebar="all-on"]') as HTMLElement);
    await waitFor(() => expect(requests("set_all_devices_power")).toEqual([{ off: true }, { off: false }]));
  });

  test("without devices the bar has neither linked control nor power buttons; notifications show and withdraw toasts", async () => {
    answers = { get_devices: [], get_linked_control: { enabled: false } };
    const { container } = renderRoot();
    await waitFor(() => expect(requests("get_devices").length).toBeGreaterThan(1));
    const bar = visibleBar(container);
    expect(bar.querySelector('[data-titlebar="linked-control"]')).toBeNull();
    expect(bar.querySelector('[data-titlebar="all-off"]')).toBeNull();
    const dot = bar.querySelector(".connection-dot") as HTMLElement;
    expect(dot.getAttribute("aria-label")).toBe(`Connected · ${core.url.replace("ws://", "")}`);
    await act(async () => core.push("notification", { type: "persistent", id: "pair", title: "Pairing bridge", level: "info" }));
    await screen.findByText("Pairing bridge");
    await act(async () => core.push("notification-dismiss", { id: "unknown" }));
    await act(async () => core.push("notification", { type: "oneshot", title: "<b>Bridge</b> paired", level: "success" }));
    await screen.findByText("<b>Bridge</b> paired");
    expect(screen.getByText("Pairing bridge")).toBeTruthy();
    await act(async () => core.push("notification-dismiss", { id: "pair" }));
    await waitFor(() => expect(screen.queryByText("Pairing bridge")).toBeNull());
    // Right-clicking opens no menu.
    const menu = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    document.body.dispatchEvent(menu);
    expect(menu.defaultPrevented).toBe(true);
  });

  test("the window buttons and a device's picture are named in the chosen language", async () => {
    answers = { get_devices: [{ ...device("a"), image_url: "/strip.png" }], get_linked_control: { enabled: false } };
    const { container } = renderRoot();
    const bar = () => visibleBar(container);
    await waitFor(() => expect(container.querySelector('[data-device-port="a"] img')).not.toBeNull());
    await act(async () => {
      await changeLocale("de");
    });
    try {
      const labels = [...bar().querySelectorAll(".window-button")].map((button) => button.getAttribute("aria-label"));
      expect(labels).toEqual(["Minimieren", "Maximieren", "Schließen"]);
      expect(container.querySelector('[data-device-port="a"] img')?.getAttribute("alt")).toBe("Gerätebild von Strip a");
      // The round user badge only decorates: it is hidden from assistive technology and takes no focus.
      const badge = bar().querySelector(".user-badge") as HTMLElement;
      expect(badge.getAttribute("aria-hidden")).toBe("true");
      expect(badge.tabIndex).toBe(-1);
    } finally {
      await act(async () => {
        await changeLocale("en-US");
      });
    }
  });

  test("a lost core turns the dot red with the disconnected tooltip and disables the scan button", async () => {
    answers = { get_devices: [], get_linked_control: { enabled: false } };
    const { container } = renderRoot();
    const bar = () => visibleBar(container);
    await waitFor(() => expect(bar().querySelector('.connection-dot[data-connection-state="connected"]')).not.toBeNull());
    expect((bar().querySelector('[data-titlebar="scan"]') as HTMLButtonElement).disabled).toBe(false);
    for (const socket of core.connections) socket.terminate();
    await waitFor(() => expect(bar().querySelector('.connection-dot[data-connection-state="disconnected"]')).not.toBeNull());
    expect(bar().querySelector(".connection-dot")?.getAttribute("aria-label")).toBe("Disconnected");
    expect((bar().querySelector('[data-titlebar="scan"]') as HTMLButtonElement).disabled).toBe(true);
    expect(screen.queryAllByText("Scan devices").length).toBeGreaterThan(0);
  });
});
