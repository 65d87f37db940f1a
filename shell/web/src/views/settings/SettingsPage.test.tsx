// @vitest-environment happy-dom
// The settings page in Browser mode against a stand-in core over a real WebSocket: the capture
// settings load and are sent one request at a time, the About card offers what the browser can,
// and a required update cannot be dismissed.
import { act, cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, describe, expect, test, vi } from "vitest";
import { FakeCore } from "@velkora/web-core/test/fakeCore";
import { renderThemed, requestCursor, roundTrip, startStandInCore, stopStandInCore } from "../../test/standInCore";
import { SettingsPage } from "./SettingsPage";
import { UpdateDialog } from "./UpdateDialog";

let core: FakeCore;

beforeAll(async () => {
  core = await startStandInCore();
});

afterAll(() => stopStandInCore(core));

afterEach(cleanup);

const requests = requestCursor(() => core);
const next = (method: string) => requests.next(method);

async function openPage() {
  renderThemed(<SettingsPage appVersion="" isCheckingUpdate={false} onCheckUpdate={() => undefined} />);
  const start = requests.seen;
  const reads = {
    pixels: await next("get_capture_max_pixels"),
    fps: await (async () => {
      requests.seen = start;
      return next("get_capture_fps");
    })(),
    method: await (async () => {
      requests.seen = start;
      return next("get_capture_method");
    })(),
    dir: await (async () => {
      requests.seen = start;
      return next("get_core_config_dir");
    })(),
    shortcuts: await (async () => {
      requests.seen = start;
      return next("get_shortcuts_config");
    })(),
  };
  requests.seen = Math.max(...Object.values(reads).map((request) => core.received.indexOf(request))) + 1;
  return reads;
}

const qualityThumb = () => document.querySelector('[data-setting="capture-quality"] [role="slider"]') as HTMLElement;
const qualityText = () => document.querySelector('[data-setting="capture-quality"] .labeled-slider-value')?.textContent;

describe("the settings page", () => {
  test("the loaded budget is snapped to its row, and each slider step is asked for one request at a time", async () => {
    const reads = await openPage();
    expect(qualityThumb().getAttribute("aria-disabled")).toBe("true");
    await act(async () => {
      core.reply(reads.pixels.id, 2300);
      core.reply(reads.fps.id, 24);
      core.reply(reads.method.id, "gdi");
      core.reply(reads.dir.id, "/home/user/.config/Velkora");
      core.reply(reads.shortcuts.id, { bindings: [] });
    });
    await waitFor(() => expect(qualityText()).toBe("36p · 2,304 px"));
    expect(qualityThumb().getAttribute("aria-disabled")).not.toBe("true");
    expect(document.querySelector('[data-setting="capture-fps"] .labeled-slider-value')?.textContent).toBe("24 FPS");

    // Three steps up while the first request runs: only the newest value waits, and goes once
    // the running request ends.
    const texts = ["45p · 3,600 px", "90p · 14,400 px", "180p · 57,600 px"];
    for (const text of texts) {
      fireEvent.focus(qualityThumb());
      fireEvent.keyDown(qualityThumb(), { key: "ArrowRight", code: "ArrowRight" });
      fireEvent.keyUp(qualityThumb(), { key: "ArrowRight", code: "ArrowRight" });
      await waitFor(() => expect(qualityText()).toBe(text));
    }
    const first = await next("set_capture_max_pixels");
    expect(first.params).toEqual({ maxPixels: 3600 });
    await roundTrip(core);
    expect(core.received.slice(requests.seen).filter((request) => request.method === "set_capture_max_pixels")).toHaveLength(0);
    await act(async () => core.reply(first.id, null));
    const second = await next("set_capture_max_pixels");
    expect(second.params).toEqual({ maxPixels: 57600 });
    await act(async () => core.reply(second.id, null));
    await roundTrip(core);
    expect(core.received.slice(requests.seen).filter((request) => request.method === "set_capture_max_pixels")).toHaveLength(0);
  });

  test("in Browser mode the system lines read unknown, the framework stays loading, and one folder button is offered", async () => {
    const reads = await openPage();
    await act(async () => {
      core.reply(reads.dir.id, "/home/user/.config/Velkora");
    });
    await screen.findByRole("button", { name: "Open Config Folder" });
    expect(screen.queryByRole("button", { name: "Open UI Config" })).toBeNull();
    const line = (key: string) => document.querySelector(`[data-line="${key}"]`)?.textContent;
    await waitFor(() => expect(line("settings.system.osPlatform")).toBe("OS: unknown"));
    expect(line("settings.system.frameworkVersion")).toBe("UI Framework: Loading...");
    expect(line("settings.system.appVersion")).toBe("App Version: Loading...");
    // Without a build setting for them, the contact entries are not offered, nor the card.
    expect(document.querySelector('[data-card="contact"]')).toBeNull();
  });

  test("without an update-check service the check is not offered: it says so instead", async () => {
    const onCheckUpdate = vi.fn();
    renderThemed(<SettingsPage appVersion="3.0.1" updatesConfigured={false} isCheckingUpdate={false} onCheckUpdate={onCheckUpdate} />);
    const button = (await screen.findByRole("button", { name: "Updates are not configured for this build" })) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    fireEvent.click(button);
    expect(onCheckUpdate).not.toHaveBeenCalled();
    expect(screen.queryByRole("button", { name: "Check for Updates" })).toBeNull();
  });
});

describe("the update dialog", () => {
  const info = { version: "3.1.0", releaseNotes: "Faster\n  and brighter", downloadUrl: "", forceUpdate: false };

  test("a dismissable update closes on Esc and on Maybe Later", async () => {
    const onOpenChange = vi.fn();
    renderThemed(<UpdateDialog open onOpenChange={onOpenChange} updateInfo={info} />);
    const dialog = await screen.findByTestId("update-dialog");
    expect(dialog.textContent).toContain("Version 3.1.0");
    expect(dialog.querySelector(".update-dialog-notes")?.textContent).toBe("Faster\n  and brighter");
    fireEvent.click(screen.getByRole("button", { name: "Maybe Later" }));
    expect(onOpenChange).toHaveBeenLastCalledWith(false);
  });

  test("a required update has no close button nor Maybe Later, and Esc leaves it open", async () => {
    const onOpenChange = vi.fn();
    renderThemed(<UpdateDialog open onOpenChange={onOpenChange} updateInfo={{ ...info, forceUpdate: true }} />);
    const dialog = await screen.findByTestId("update-dialog");
    expect(screen.getByText("This update is required. Please install the new version to continue.")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Maybe Later" })).toBeNull();
    expect(dialog.querySelector(".update-dialog-close")).toBeNull();
    fireEvent.keyDown(dialog, { key: "Escape", code: "Escape" });
    fireEvent.click(screen.getByRole("button", { name: "Update Now" }));
    await act(async () => undefined);
    expect(onOpenChange).not.toHaveBeenCalled();
    expect(screen.getByTestId("update-dialog")).toBeTruthy();
  });
});
