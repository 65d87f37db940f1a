// @vitest-environment happy-dom
import { cleanup, configure, fireEvent, waitFor } from "@testing-library/react";
import { FakeCore } from "@velkora/web-core/test/fakeCore";
import { afterAll, afterEach, beforeAll, describe, expect, test } from "vitest";
import { renderInPage, startAnsweringCore } from "../test/answeringCore";
import { SettingsPage } from "./SettingsPage";

// A loaded machine (the whole suite in parallel) slows the page and the stand-in core down.
configure({ asyncUtilTimeout: 5_000 });

describe("the settings page against a core", { timeout: 30_000 }, () => {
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
  const renderPage = () =>
    renderInPage(<SettingsPage appVersion="3.0.1" checking={false} updateVersion={null} onCheckForUpdate={() => undefined} onBack={() => undefined} />);
  const field = (action: string) => document.querySelector(`[data-shortcut="${action}"] input`) as HTMLInputElement;
  const press = (input: HTMLInputElement, code: string, mods: Record<string, boolean> = {}) => {
    fireEvent.focus(input);
    fireEvent.keyDown(input, { code, key: code, ...mods });
  };

  test("the capture settings load into the sliders; a conflict is shown and not saved; a refused save goes back", async () => {
    const bindings = [{ action: "turn_all_lights_on", accelerator: "Control+KeyO" }];
    answers = {
      get_capture_max_pixels: 3000,
      get_capture_fps: 45,
      get_capture_method: "gdi",
      get_core_config_dir: "/config",
      get_shortcuts_config: { bindings },
      set_shortcuts_config: (params: { config: unknown }) => params.config,
    };
    renderPage();
    await waitFor(() => expect(document.querySelector('[data-control="quality"] .control-value')?.textContent).toBe("45p · 3,600 px"));
    expect(document.querySelector('[data-control="fps"] .control-value')?.textContent).toBe("45 FPS");
    // Outside the desktop app the capture method is not offered.
    expect(document.querySelector('[data-control="capture-method"]')).toBeNull();
    // The core's folder is known and the shell's is not: one folder button.
    await waitFor(() => expect(document.querySelector('[data-action="open-config"]')).not.toBeNull());

    await waitFor(() => expect(field("turn_all_lights_on").value).toBe("Ctrl + O"));
    press(field("turn_all_lights_off"), "KeyO", { ctrlKey: true });
    await waitFor(() => expect(document.querySelectorAll(".shortcut-row.conflict")).toHaveLength(2));
    expect(document.body.textContent).toContain("Conflicts with another shortcut and wasn't saved.");
    expect(requests("set_shortcuts_config")).toEqual([]);

    // Pressing only Ctrl records nothing; Delete alone clears, which resolves the conflict and saves.
    press(field("turn_all_lights_off"), "ControlLeft", { ctrlKey: true });
    expect(document.querySelectorAll(".shortcut-row.conflict")).toHaveLength(2);
    press(field("turn_all_lights_off"), "Delete");
    await waitFor(() => expect(requests("set_shortcuts_config")).toHaveLength(1));
    expect(document.querySelectorAll(".shortcut-row.conflict")).toHaveLength(0);

    answers.set_shortcuts_config = new Error("Shortcut taken by the system");
    press(field("toggle_all_lights"), "KeyT", { altKey: true });
    await waitFor(() => expect(document.body.textContent).toContain("Failed to save shortcuts: Shortcut taken by the system"));
    await waitFor(() => expect(field("toggle_all_lights").value).toBe(""));
    expect((requests("set_shortcuts_config")[1] as { config: { bindings: unknown[] } }).config.bindings).toContainEqual({
      action: "toggle_all_lights",
      accelerator: "Alt+KeyT",
    });
  });

  test("a failed load of the shortcuts shows only the error line", async () => {
    answers = {
      get_capture_max_pixels: new Error("no"),
      get_capture_fps: 30,
      get_capture_method: "dxgi",
      get_core_config_dir: "/config",
      get_shortcuts_config: new Error("Config unreadable"),
    };
    renderPage();
    await waitFor(() => expect(document.body.textContent).toContain("Failed to load shortcuts: Config unreadable"));
    expect(document.querySelector(".shortcut-row")).toBeNull();
  });
});
