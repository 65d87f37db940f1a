import { describe, expect, test } from "vitest";
import type { Translate } from "../../api";
import { enUS } from "../../messages/en-US";
import type { ExtensionPageShortcut } from "../../navigation";
import { connectionTooltip, quickAccessEntries, settingsTooltip } from "./sidebarRules";

const t: Translate = (key, values = {}) =>
  (enUS[key as keyof typeof enUS] ?? key).replace(/\{(\w+)\}/g, (_whole, name: string) => String(values[name] ?? ""));

describe("the connection tooltip", () => {
  test.each([
    [{ state: "connected", url: null }, "Connected"],
    [{ state: "connected", url: "ws://127.0.0.1:38123" }, "Connected · 127.0.0.1:38123"],
    [{ state: "connected", url: "wss://localhost:9/" }, "Connected · localhost:9"],
    [{ state: "connecting", url: "ws://127.0.0.1:1" }, "Connecting..."],
    [{ state: "disconnected", url: null }, "Disconnected"],
  ] as const)("%o reads %s", (connection, text) => expect(connectionTooltip(connection, t)).toBe(text));
});

const shortcut = (id: string): ExtensionPageShortcut => ({ id, name: { raw: id, byLocale: {} }, page: { type: "path", value: "/" }, enabled: true });

describe("quick access entries", () => {
  const pinned = [shortcut("a")];
  const unpinned = [shortcut("b"), shortcut("c")];
  const ids = (view: Parameters<typeof quickAccessEntries>[0]) =>
    quickAccessEntries(view, pinned, unpinned).map((entry) => `${entry.shortcut.id}${entry.pinned ? "" : "*"}`);
  test.each([
    [{ kind: "home" } as const, ["a"]],
    [{ kind: "plugins-overview" } as const, ["a", "b*", "c*"]],
    [{ kind: "plugin-page", extId: "c" } as const, ["a", "c*"]],
    [{ kind: "plugin-page", extId: "a" } as const, ["a"]],
  ])("%o shows %o", (view, expected) => expect(ids(view)).toEqual(expected));
});

describe("the settings tooltip", () => {
  test.each([
    [true, "3.1.0", true, "Mandatory update 3.1.0 is available"],
    [true, "3.1.0", false, "New version 3.1.0 is available"],
    [true, "", false, "Settings"],
    [false, undefined, false, "Settings"],
  ])("update %s, version %s, forced %s", (available, version, force, text) => {
    expect(settingsTooltip(available, version, force, t)).toBe(text);
  });
});
