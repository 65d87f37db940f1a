// @vitest-environment happy-dom
import { renderHook } from "@testing-library/react";
import { beforeAll, describe, expect, test, vi } from "vitest";
import { type ConnectionState, type StartupStatus } from "../../api";
import { initEnglishMessages } from "../../test/standInCore";
import { useStartupNotice } from "./hooks";
import { noticesSettled, toaster } from "./toaster";

beforeAll(async () => {
  await initEnglishMessages();
});

const connected: ConnectionState = { state: "connected", url: "ws://127.0.0.1:1" };
const complete = (total: number, succeeded: number, failed: number): StartupStatus => ({
  plugins: { state: "complete", progress: { total, completed: total, succeeded, failed, supportsRetry: false } },
  deviceDiscovery: { state: "complete" },
  extensions: { state: "complete" },
});

describe("the start-up import result", () => {
  test("is shown once per combination of counts, also when the status arrives again", async () => {
    const create = vi.spyOn(toaster, "create");
    const hook = renderHook(({ status }) => useStartupNotice(connected, status), { initialProps: { status: complete(3, 3, 0) } });
    hook.rerender({ status: complete(3, 3, 0) });
    hook.rerender({ status: complete(3, 3, 0) });
    await noticesSettled();
    const results = () => create.mock.calls.map(([data]) => data.title).filter((title) => title !== undefined);
    expect(results()).toEqual(["Plugins installed"]);
    expect(create.mock.calls[0]?.[0]).toMatchObject({ type: "success", description: "All 3 plugins installed", closable: false });

    hook.rerender({ status: complete(3, 2, 1) });
    await noticesSettled();
    expect(results()).toEqual(["Plugins installed", "Some plugins couldn’t be installed"]);
    expect(create.mock.calls[1]?.[0]).toMatchObject({ type: "warning", closable: true, description: "2 installed · 1 couldn’t be installed" });
    hook.unmount();
    await noticesSettled();
  });
});
