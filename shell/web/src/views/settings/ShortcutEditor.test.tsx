// @vitest-environment happy-dom
// The shortcut editor against a stand-in core over a real WebSocket: what a key press records,
// what is sent and when, and what the rows show after the core's answer or failure.
import { act, cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, describe, expect, test, vi } from "vitest";
import { logger } from "../../api";
import { FakeCore } from "@velkora/web-core/test/fakeCore";
import { renderThemed, requestCursor, roundTrip, startStandInCore, stopStandInCore } from "../../test/standInCore";
import { ShortcutEditor } from "./ShortcutEditor";

let core: FakeCore;

beforeAll(async () => {
  core = await startStandInCore();
});

afterAll(() => stopStandInCore(core));

afterEach(cleanup);

const requests = requestCursor(() => core);
const next = (method: string) => requests.next(method);

const sentSince = (from: number, method: string) => core.received.slice(from).filter((request) => request.method === method);

const STORED = {
  bindings: [
    { action: "toggle_all_lights", accelerator: "Control+Alt+KeyL" },
    { action: "turn_all_lights_on" },
  ],
};

async function openEditor(stored: unknown = STORED) {
  renderThemed(<ShortcutEditor />);
  const load = await next("get_shortcuts_config");
  await act(async () => core.reply(load.id, stored));
  await screen.findAllByRole("textbox");
}

const field = (action: string) =>
  document.querySelector(`.shortcut-row[data-action="${action}"] input`) as HTMLInputElement;
const row = (action: string) => document.querySelector(`.shortcut-row[data-action="${action}"]`) as HTMLElement;

function pressIn(action: string, code: string, key: string, modifiers: Partial<Record<"ctrlKey" | "altKey" | "shiftKey" | "metaKey" | "repeat", boolean>> = {}) {
  const input = field(action);
  act(() => input.focus());
  fireEvent.keyDown(input, { code, key, ...modifiers });
}

const sentBindings = (params: unknown) =>
  (params as { config: { bindings: { action: string; accelerator: string | null }[] } }).config.bindings;

describe("the shortcut editor", () => {
  test("recording Ctrl+Shift+A sends all five bindings with Control+Shift+KeyA and shows the core's answer", async () => {
    await openEditor();
    expect(field("toggle_all_lights").value).toBe("Ctrl + Alt + L");
    expect(field("turn_all_lights_on").placeholder).toBe("Not assigned");

    act(() => field("turn_all_lights_on").focus());
    expect(row("turn_all_lights_on").dataset.recording).toBe("true");
    expect(field("turn_all_lights_on").placeholder).toBe("Press a shortcut...");
    fireEvent.keyDown(field("turn_all_lights_on"), { code: "ShiftLeft", key: "Shift", shiftKey: true });
    expect(row("turn_all_lights_on").dataset.recording).toBe("true");
    fireEvent.keyDown(field("turn_all_lights_on"), { code: "KeyA", key: "A", ctrlKey: true, shiftKey: true });

    const save = await next("set_shortcuts_config");
    expect(sentBindings(save.params)).toEqual([
      { action: "turn_all_lights_on", accelerator: "Control+Shift+KeyA" },
      { action: "turn_all_lights_off", accelerator: null },
      { action: "toggle_all_lights", accelerator: "Control+Alt+KeyL" },
      { action: "increase_all_brightness", accelerator: null },
      { action: "decrease_all_brightness", accelerator: null },
    ]);
    expect(row("turn_all_lights_on").dataset.recording).toBeUndefined();
    expect(document.activeElement).not.toBe(field("turn_all_lights_on"));
    // The core answers with its own form of the accelerator, which the row then shows.
    await act(async () =>
      core.reply(save.id, { bindings: [{ action: "turn_all_lights_on", accelerator: "Ctrl+Shift+A" }, { action: "toggle_all_lights", accelerator: "Control+Alt+KeyL" }] }),
    );
    await waitFor(() => expect(field("turn_all_lights_on").dataset.accelerator).toBe("Ctrl+Shift+A"));
  });

  test("a conflict is marked and not sent; clearing one side sends the rest", async () => {
    await openEditor();
    const from = core.received.length;
    pressIn("turn_all_lights_off", "KeyL", "l", { ctrlKey: true, altKey: true });
    await waitFor(() => expect(row("turn_all_lights_off").dataset.conflict).toBe("true"));
    expect(row("toggle_all_lights").dataset.conflict).toBe("true");
    expect(screen.getAllByText("Conflicts with another shortcut and wasn't saved.")).toHaveLength(2);
    await roundTrip(core);
    expect(sentSince(from, "set_shortcuts_config")).toHaveLength(0);

    pressIn("toggle_all_lights", "Backspace", "Backspace");
    const save = await next("set_shortcuts_config");
    expect(sentBindings(save.params).map((binding) => binding.accelerator)).toEqual([null, "Control+Alt+KeyL", null, null, null]);
    expect(row("turn_all_lights_off").dataset.conflict).toBeUndefined();
    await act(async () => core.reply(save.id, save.params && (save.params as { config: unknown }).config));
  });

  test("Esc, Tab and the same combination in another case send nothing", async () => {
    await openEditor();
    const from = core.received.length;
    pressIn("toggle_all_lights", "Escape", "Escape");
    expect(field("toggle_all_lights").value).toBe("Ctrl + Alt + L");
    expect(document.activeElement).not.toBe(field("toggle_all_lights"));
    pressIn("toggle_all_lights", "KeyL", "l", { ctrlKey: true, altKey: true });
    pressIn("toggle_all_lights", "Tab", "Tab");
    expect(row("toggle_all_lights").dataset.recording).toBe("true");
    await roundTrip(core);
    expect(sentSince(from, "set_shortcuts_config")).toHaveLength(0);
  });

  test("a failed save shows the core's text and puts back the last confirmed bindings", async () => {
    const errors = vi.spyOn(logger, "error").mockImplementation(() => undefined);
    await openEditor();
    pressIn("increase_all_brightness", "Equal", "=", { ctrlKey: true });
    const save = await next("set_shortcuts_config");
    expect(field("increase_all_brightness").value).toBe("Ctrl + =");
    await act(async () => core.fail(save.id, "Invalid shortcut for 'increase_all_brightness': unknown key \"=\""));
    await screen.findByText("Failed to save shortcuts: Invalid shortcut for 'increase_all_brightness': unknown key \"=\"");
    expect(field("increase_all_brightness").value).toBe("");
    expect(errors.mock.calls.map((call) => call[0])).toContain("settings.shortcuts.save_failed");
  });

  test("a change made while a save runs waits for it and is not overwritten by the older answer", async () => {
    await openEditor();
    pressIn("turn_all_lights_on", "F1", "F1");
    const first = await next("set_shortcuts_config");
    pressIn("turn_all_lights_off", "F2", "F2");
    await roundTrip(core);
    expect(sentSince(requests.seen, "set_shortcuts_config")).toHaveLength(0);
    await act(async () => core.reply(first.id, (first.params as { config: unknown }).config));
    expect(field("turn_all_lights_off").value).toBe("F2");
    const second = await next("set_shortcuts_config");
    expect(sentBindings(second.params).map((binding) => binding.accelerator)).toEqual(["F1", "F2", "Control+Alt+KeyL", null, null]);
    await act(async () => core.reply(second.id, (second.params as { config: unknown }).config));
  });

  test("a failed load shows only the error", async () => {
    const errors = vi.spyOn(logger, "error").mockImplementation(() => undefined);
    renderThemed(<ShortcutEditor />);
    expect(screen.getByText("Loading shortcut settings...")).toBeTruthy();
    const load = await next("get_shortcuts_config");
    await act(async () => core.fail(load.id, "Global shortcut runtime is unavailable"));
    await screen.findByText("Failed to load shortcuts: Global shortcut runtime is unavailable");
    expect(screen.queryAllByRole("textbox")).toHaveLength(0);
    expect(errors.mock.calls.map((call) => call[0])).toContain("settings.shortcuts.load_failed");
  });
});
