// @vitest-environment happy-dom
import { act, render } from "@testing-library/react";
import { afterEach, describe, expect, test, vi } from "vitest";
import { openExternalUrl } from "./api";
import { appConfigStore } from "./appConfigStore";
import { APP_CONFIG_KEY } from "./browserStorage";
import { initLogging, logger } from "@velkora/web-core/api/logger";
import { useAppConfigField } from "./useAppConfigField";

afterEach(() => {
  vi.unstubAllGlobals();
  localStorage.clear();
});

function records(spy: { mock: { calls: unknown[][] } }) {
  return spy.mock.calls.map(([text]) => JSON.parse(String(text)) as { msg: string; ctx: Record<string, unknown>; err?: unknown });
}

describe("the log bridge", () => {
  test("in the shell, entries go to the log service at their level as JSON text", async () => {
    const invoke = vi.fn(async () => null);
    vi.stubGlobal("__VELKORA__", { invoke, listen: vi.fn(), os: {} });
    logger.trace("a.trace");
    logger.warn("a.warn", { port: "COM3" });
    logger.error("a.failed", { port: "COM3" }, new Error("boom"));
    const calls = invoke.mock.calls as unknown as [string, { level: number; message: string }][];
    expect(calls.map(([command, args]) => [command, args.level])).toEqual([
      ["log.log", 1],
      ["log.log", 4],
      ["log.log", 5],
    ]);
    const last = JSON.parse(calls[2]?.[1].message ?? "null");
    expect(last).toMatchObject({ msg: "a.failed", ctx: { port: "COM3" }, err: { name: "Error", message: "boom" } });
  });

  test("a log service that fails or throws never reaches the caller", () => {
    vi.stubGlobal("__VELKORA__", {
      invoke: () => {
        throw new Error("bridge gone");
      },
      listen: vi.fn(),
      os: {},
    });
    expect(() => logger.error("x.failed")).not.toThrow();
    vi.stubGlobal("__VELKORA__", { invoke: () => Promise.reject(new Error("later")), listen: vi.fn(), os: {} });
    expect(() => logger.info("y")).not.toThrow();
  });

  test("the global hooks log uncaught errors and unhandled rejections after the start entry", () => {
    const info = vi.spyOn(console, "info").mockImplementation(() => undefined);
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    initLogging();
    initLogging();
    expect(records(info).map((r) => [r.msg, r.ctx.mode])).toEqual([["frontend.start", "production"]]);
    window.dispatchEvent(
      new ErrorEvent("error", { message: "x is undefined", filename: "app.js", lineno: 3, colno: 7, error: new TypeError("x is undefined") }),
    );
    const rejection = new Event("unhandledrejection") as Event & { reason: unknown };
    rejection.reason = "no reply";
    window.dispatchEvent(rejection);
    const [uncaught, unhandled] = records(error);
    expect(uncaught).toMatchObject({
      msg: "window.error",
      ctx: { message: "x is undefined", filename: "app.js", lineno: 3, colno: 7 },
      err: { name: "TypeError" },
    });
    expect(unhandled).toMatchObject({ msg: "window.unhandledrejection", err: "no reply" });
  });
});

describe("external addresses in Browser mode", () => {
  test("open in a new window cut off from the page; a blocked window sends the page itself", async () => {
    const opened = { opener: window as unknown, location: { href: "" } };
    const open = vi.fn(() => opened);
    vi.stubGlobal("open", open);
    await openExternalUrl("example.com/docs");
    expect(opened.opener).toBeNull();
    expect(opened.location.href).toBe("https://example.com/docs");

    vi.stubGlobal("open", vi.fn(() => null));
    const assign = vi.spyOn(window.location, "assign").mockImplementation(() => undefined);
    await openExternalUrl("https://example.com/");
    expect(assign).toHaveBeenCalledWith("https://example.com/");
  });

  test("in the shell, the opener service opens it", async () => {
    const invoke = vi.fn(async () => null);
    vi.stubGlobal("__VELKORA__", { invoke, listen: vi.fn(), os: {} });
    await openExternalUrl("//example.com/x");
    expect(invoke).toHaveBeenCalledWith("opener.open_url", { url: "https://example.com/x" });
  });
});

describe("useAppConfigField", () => {
  test("shows the stored field, re-renders on change, and logs a failed set instead of throwing", async () => {
    localStorage.setItem(APP_CONFIG_KEY, JSON.stringify({ favoriteEffectIds: ["wave"] }));
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    let setFavourites: ((value: string[]) => Promise<void>) | null = null;
    let renders = 0;
    function Favourites() {
      const [ids, set] = useAppConfigField("favoriteEffectIds", appConfigStore.setFavoriteEffectIds);
      setFavourites = set;
      renders += 1;
      return <span>{ids.join(",")}</span>;
    }
    const view = render(<Favourites />);
    await act(async () => appConfigStore.getAppConfig());
    expect(view.container.textContent).toBe("wave");

    const before = renders;
    await act(async () => appConfigStore.setLaunchOnStartup(true));
    expect(renders).toBe(before); // another field changed

    await act(async () => setFavourites?.(["wave", "fire"]));
    expect(view.container.textContent).toBe("wave,fire");
    expect(JSON.parse(localStorage.getItem(APP_CONFIG_KEY) ?? "{}").favoriteEffectIds).toEqual(["wave", "fire"]);

    function Failing() {
      const [, set] = useAppConfigField("localePreference", async () => {
        throw new Error("refused");
      });
      setFavourites = set as unknown as (value: string[]) => Promise<void>;
      return null;
    }
    render(<Failing />);
    await act(async () => setFavourites?.(["x"]));
    expect(records(error).map((r) => [r.msg, r.ctx.value])).toEqual([["settings.localePreference.set_failed", ["x"]]]);
  });
});
