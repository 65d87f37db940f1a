// @vitest-environment happy-dom
import { act, cleanup, configure, fireEvent, waitFor } from "@testing-library/react";
import { PlatformProvider } from "@velkora/web-core/platform";
import { FakeCore } from "@velkora/web-core/test/fakeCore";
import { afterAll, afterEach, beforeAll, describe, expect, test, vi } from "vitest";
import { changeLocale } from "../i18n";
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

  afterEach(async () => {
    cleanup();
    core.received.length = 0;
    vi.unstubAllEnvs();
    vi.unstubAllGlobals();
    await changeLocale("en-US");
  });
  afterAll(async () => {
    await core.stop();
  });

  const requests = (method: string) => core.received.filter((entry) => entry.method === method).map((entry) => entry.params);
  const renderPage = (updatesConfigured = true) =>
    renderInPage(
      <PlatformProvider>
        <SettingsPage
          appVersion="3.0.1"
          updatesConfigured={updatesConfigured}
          checking={false}
          updateVersion={null}
          onCheckForUpdate={() => undefined}
          onBack={() => undefined}
        />
      </PlatformProvider>,
    );
  const capture = { get_capture_max_pixels: 2304, get_capture_fps: 30, get_capture_method: "graphics", get_core_config_dir: "/config", get_shortcuts_config: { bindings: [] } };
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

  test("on Linux the reading mode offers the three X11 methods by their Linux names", async () => {
    // The shell of a Linux desktop, answering the page's shell commands.
    vi.stubGlobal("__VELKORA__", {
      os: { platform: "linux", family: "unix", type: "linux", arch: "x86_64", eol: "\n", exe_extension: "" },
      invoke: async (command: string) =>
        ({
          get_system_info: { osPlatform: "linux", osVersion: "12", osBuild: "6.1", arch: "x86_64" },
          get_shell_config_dir: "/config",
          get_app_config: { windowCloseBehavior: "ask", launchOnStartup: false },
        })[command] ?? null,
      listen: async () => async () => undefined,
    });
    answers = capture;
    renderPage();
    const select = await waitFor(() => {
      const element = document.querySelector('[data-control="capture-method"] select') as HTMLSelectElement | null;
      expect(element?.disabled).toBe(false);
      return element as HTMLSelectElement;
    });
    expect([...select.options].map((option) => [option.value, option.textContent])).toEqual([
      ["dxgi", "X11 Shared Memory"],
      ["graphics", "X11 Shared Memory (Fast Scaling)"],
      ["gdi", "X11 GetImage"],
    ]);
    expect(select.value).toBe("graphics");
    expect(document.querySelector('[data-control="capture-method"] .control-description')?.textContent).toContain("Picks pixels instead of averaging");
    expect(document.body.textContent).not.toMatch(/DXGI|Desktop Duplication|Windows 10|GDI/);
  });

  test("without an update service the page says so and offers no check; without contact entries no contact card", async () => {
    answers = capture;
    renderPage(false);
    const button = await waitFor(() => document.querySelector('[data-action="check-update"]') as HTMLButtonElement);
    expect(button.textContent).toBe("Updates not configured");
    expect(button.disabled).toBe(true);
    expect(document.querySelector('[data-settings-card="contact"]')).toBeNull();
    cleanup();

    vi.stubEnv("VITE_VELKORA_SUPPORT_EMAIL", "help@velkora.example");
    renderPage(true);
    await waitFor(() => expect(document.querySelector('[data-action="check-update"]')?.textContent).toBe("Check for Updates"));
    const contact = document.querySelector('[data-settings-card="contact"]');
    expect(contact?.querySelectorAll(".contact-item")).toHaveLength(1);
    expect(contact?.textContent).toContain("help@velkora.example");
  });

  test("the value texts and key hints are the chosen language's", async () => {
    answers = { ...capture, get_capture_fps: 45 };
    renderPage();
    await waitFor(() => expect(document.querySelector('[data-control="fps"] .control-value')?.textContent).toBe("45 FPS"));
    await act(async () => {
      await changeLocale("fr");
    });
    expect(document.querySelector('[data-control="fps"] .control-value')?.textContent).toBe("45 IPS");
    expect([...document.querySelectorAll(".shortcut-helper kbd")].map((key) => key.textContent)).toEqual(["Suppr", "Échap"]);
  });
});
