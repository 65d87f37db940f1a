// @vitest-environment happy-dom
import { act, renderHook, waitFor } from "@testing-library/react";
import { deferred } from "@velkora/web-core/test/fakeCore";
import { afterEach, describe, expect, test, vi } from "vitest";
import { AppConfigStore } from "./appConfigStore";
import { useAppConfigSetting } from "./settingBinding";
import type { AppConfig } from "./types";

/** A shell whose writes the test settles one by one. */
function shell(initial: AppConfig) {
  const writes: { config: AppConfig; reply: ReturnType<typeof deferred<AppConfig>> }[] = [];
  let loads = 0;
  const store = new AppConfigStore({
    getAppConfig: async () => {
      loads += 1;
      return initial;
    },
    setAppConfig: (config) => {
      const reply = deferred<AppConfig>();
      writes.push({ config, reply });
      return reply.promise;
    },
  });
  return { store, writes, loads: () => loads };
}

const base: AppConfig = { windowCloseBehavior: "ask", launchOnStartup: false };

describe("the shell settings store", () => {
  test("loads once for concurrent callers and writes updates one at a time, each over the last result", async () => {
    const { store, writes, loads } = shell(base);
    const [a, b] = await Promise.all([store.getAppConfig(), store.getAppConfig()]);
    expect(a).toBe(b);
    expect(loads()).toBe(1);
    const first = store.setLaunchOnStartup(true);
    const second = store.setWindowCloseBehavior("exit_app");
    await waitFor(() => expect(writes).toHaveLength(1));
    writes[0]?.reply.resolve({ windowCloseBehavior: "ask", launchOnStartup: true });
    await first;
    await waitFor(() => expect(writes).toHaveLength(2));
    expect(writes[1]?.config).toEqual({ windowCloseBehavior: "exit_app", launchOnStartup: true });
    writes[1]?.reply.resolve(writes[1].config);
    expect(await second).toEqual({ windowCloseBehavior: "exit_app", launchOnStartup: true });
    expect(store.peekAppConfig()).toEqual({ windowCloseBehavior: "exit_app", launchOnStartup: true });
  });
});

describe("a setting bound to a control", () => {
  afterEach(() => {
    delete (globalThis as { __VELKORA__?: unknown }).__VELKORA__;
  });

  test("a failed write shows the previous value again, logs it, and the cache keeps the old config", async () => {
    const invoke = vi.fn(async () => undefined);
    (globalThis as { __VELKORA__?: unknown }).__VELKORA__ = { invoke, listen: vi.fn(), os: {} };
    const { store, writes } = shell(base);
    const { result } = renderHook(() => useAppConfigSetting("launchOnStartup", store.setLaunchOnStartup, false, store));
    await waitFor(() => expect(store.peekAppConfig()).not.toBeNull());
    act(() => result.current[1](true));
    expect(result.current[0]).toBe(true);
    await waitFor(() => expect(writes).toHaveLength(1));
    await act(async () => writes[0]?.reply.reject(new Error("disk full")));
    expect(result.current[0]).toBe(false);
    expect(store.peekAppConfig()).toEqual(base);
    const records = invoke.mock.calls.map((call) => JSON.parse((call as unknown as [string, { message: string }])[1].message));
    expect(records).toMatchObject([
      { msg: "settings.launchOnStartup.set_failed", ctx: { value: true }, err: { message: "disk full" } },
    ]);
  });

  test("a reply that comes after a newer change is not shown over it", async () => {
    const { store, writes } = shell(base);
    const { result } = renderHook(() =>
      useAppConfigSetting("windowCloseBehavior", store.setWindowCloseBehavior, "ask", store),
    );
    await waitFor(() => expect(store.peekAppConfig()).not.toBeNull());
    act(() => result.current[1]("close_to_tray"));
    act(() => result.current[1]("exit_app"));
    await waitFor(() => expect(writes).toHaveLength(1));
    await act(async () => writes[0]?.reply.resolve({ ...base, windowCloseBehavior: "close_to_tray" }));
    expect(result.current[0]).toBe("exit_app");
    await waitFor(() => expect(writes).toHaveLength(2));
    await act(async () => writes[1]?.reply.resolve({ ...base, windowCloseBehavior: "exit_app" }));
    expect(result.current[0]).toBe("exit_app");
  });
});
