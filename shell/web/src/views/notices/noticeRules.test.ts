import { describe, expect, test } from "vitest";
import type { StartupStatus, Translate } from "../../api";
import { enUS } from "../../messages/en-US";
import { importNotice, notificationNotice, runningSummary, startupNotice } from "./noticeRules";

// The en-US texts with their placeholders filled, as the translation library fills them.
const t: Translate = (key, values = {}) =>
  (enUS[key as keyof typeof enUS] ?? key).replace(/\{(\w+)\}/g, (_whole, name: string) => String(values[name] ?? `{${name}}`));

const phase = (state: StartupStatus["plugins"]["state"], detail?: string) => (detail === undefined ? { state } : { state, detail });
const status = (plugins: ReturnType<typeof phase>, discovery = phase("complete"), extensions = phase("complete")): StartupStatus => ({
  plugins,
  deviceDiscovery: discovery,
  extensions,
});

describe("the start-up notice", () => {
  test.each([
    ["not connected wins over any status", "connecting", status(phase("failed", "x")), "loading", "Starting core service", "The UI is already available. Core services are connecting in the background.", false],
    ["a failed plugins phase", "connected", status(phase("failed", "  bad manifest ")), "warning", "Startup completed with warnings", "Some startup tasks did not finish cleanly: bad manifest", true],
    ["a failure with a blank detail reads Unknown", "connected", status(phase("complete"), phase("failed", "   ")), "warning", "Startup completed with warnings", "Some startup tasks did not finish cleanly: Unknown", true],
    ["a failed extensions phase wins over running plugins", "connected", status(phase("running"), phase("complete"), phase("failed")), "warning", "Startup completed with warnings", "Some startup tasks did not finish cleanly: Unknown", true],
    ["plugins running without progress", "connected", status(phase("running")), "loading", "Plugins are initializing", "The workspace is ready. Plugin effects and pages will appear as initialization completes.", false],
    ["discovery pending", "connected", status(phase("complete"), phase("pending")), "loading", "Scanning devices", "Device discovery is still running. Connected hardware will show up automatically.", false],
    ["extensions running", "connected", status(phase("complete"), phase("complete"), phase("running")), "loading", "Starting extensions", "Background extensions are still coming online. Related features will become available shortly.", false],
  ] as const)("%s", (_name, connection, value, type, title, description, closable) => {
    expect(startupNotice(connection, value, t)).toEqual({ type, title, description, closable });
  });

  test("while the shell cannot link to the core its text is shown, connecting or not, until connected", () => {
    const error = "core not found at /usr/lib/velkora/VelkoraCore";
    const failed = { type: "error", title: "Core service unavailable", description: error, closable: false };
    expect(startupNotice("disconnected", status(phase("pending")), t, error)).toEqual(failed);
    expect(startupNotice("connecting", status(phase("pending")), t, error)).toEqual(failed);
    expect(startupNotice("connected", status(phase("complete")), t, error)).toBeNull();
  });

  test("all complete gives no notice", () => {
    expect(startupNotice("connected", status(phase("complete")), t)).toBeNull();
  });

  test("running plugins with counting progress show the running summary alone", () => {
    const progress = { total: 10, completed: 3, succeeded: 2, failed: 1, supportsRetry: false };
    const value = status({ state: "running", progress } as never);
    expect(startupNotice("connected", value, t)?.description).toBe("3/10 completed · 2 succeeded · 1 failed");
    expect(runningSummary({ ...progress, supportsRetry: true, currentPluginId: "acme.fx" }, t)).toBe(
      "3/10 completed · 2 succeeded · 1 failed · Retrying automatically… · Installing: acme.fx",
    );
  });
});

describe("the re-import notice", () => {
  const progress = (completed: number, failed: number, total = 4) => ({ total, completed, succeeded: completed - failed, failed, supportsRetry: false });
  test("a progress of total 0 shows nothing", () => {
    expect(importNotice(progress(0, 0, 0), t)).toBeNull();
  });
  test.each([
    ["running", progress(2, 0), "loading", "Importing plugins", 1_000_000_000, false],
    ["ending without failures", progress(4, 0), "success", "Plugins installed", 5_000, false],
    ["ending with failures", progress(4, 1), "warning", "Some plugins couldn’t be installed", 8_000, true],
  ] as const)("%s", (_name, value, type, title, duration, closable) => {
    expect(importNotice(value, t)).toMatchObject({ id: "plugin-import-refresh", type, title, duration, closable });
  });
});

describe("extension notifications", () => {
  test.each([
    [{ type: "oneshot", title: "T", description: "D", level: "debug" }, { type: "info", title: "T", description: "D" }],
    [{ type: "oneshot", title: "T", description: "D", level: "warning" }, { type: "warning", title: "T", description: "D" }],
    [{ type: "oneshot", title: "T", description: "D" }, { type: "info", title: "T", description: "D" }],
    [{ type: "persistent", title: "T", description: "D", level: "error" }, { type: "error", title: "T", description: "D" }],
    [{ type: "persistent", id: "sync", title: "T", description: "D" }, { id: "sync", type: "loading", title: "T", description: "D", duration: 1_000_000_000 }],
  ] as const)("%o", (event, notice) => {
    expect(notificationNotice(event)).toEqual(notice);
  });
});
