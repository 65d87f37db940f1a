import { afterEach, expect, test, vi } from "vitest";
import { invokeShell, invokeShellEarly, type ShellBridge } from "./shell";

function installBridge(answer: (command: string, args: Record<string, unknown>) => Promise<unknown>) {
  const invoke = vi.fn(answer);
  (globalThis as { __VELKORA__?: Partial<ShellBridge> }).__VELKORA__ = { invoke };
  return invoke;
}

afterEach(() => {
  delete (globalThis as { __VELKORA__?: unknown }).__VELKORA__;
});

test("a command sent early is answered once from that send; later calls and calls with arguments send anew", async () => {
  let count = 0;
  const invoke = installBridge(async (command) => `${command} ${++count}`);
  invokeShellEarly("get_app_config");
  invokeShellEarly("get_app_config");
  expect(invoke).toHaveBeenCalledTimes(1);
  expect(await invokeShell("get_app_config", { key: "x" })).toBe("get_app_config 2");
  expect(await invokeShell("get_app_config")).toBe("get_app_config 1");
  expect(await invokeShell("get_app_config")).toBe("get_app_config 3");
  expect(invoke).toHaveBeenCalledTimes(3);
});

test("an early failure rejects the call that takes it with the shell's text, and only that one", async () => {
  let fail = true;
  installBridge(async () => {
    if (fail) throw "the settings file is not readable";
    return "ok";
  });
  invokeShellEarly("get_app_config");
  fail = false;
  await expect(invokeShell("get_app_config")).rejects.toThrow("the settings file is not readable");
  expect(await invokeShell("get_app_config")).toBe("ok");
});

test("in Browser mode nothing is sent early", async () => {
  invokeShellEarly("get_app_config");
  await expect(invokeShell("get_app_config")).rejects.toThrow("needs the desktop app");
});
