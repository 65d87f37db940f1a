import { describe, expect, test, vi } from "vitest";
import { logger } from "../../api";
import { resolveWindowClose } from "./closeFlow";

describe("answering the shell's close request", () => {
  test("with remember set the choice is stored before the shell is told", async () => {
    const order: string[] = [];
    const steps = {
      remember: vi.fn(async (action: string) => void order.push(`remember ${action}`)),
      execute: vi.fn(async (action: string) => void order.push(`execute ${action}`)),
    };
    await expect(resolveWindowClose("exit_app", true, steps)).resolves.toBe(true);
    expect(order).toEqual(["remember exit_app", "execute exit_app"]);
  });

  test("without remember nothing is stored", async () => {
    const steps = { remember: vi.fn(async () => undefined), execute: vi.fn(async () => undefined) };
    await resolveWindowClose("close_to_tray", false, steps);
    expect(steps.remember).not.toHaveBeenCalled();
    expect(steps.execute).toHaveBeenCalledWith("close_to_tray");
  });

  test.each([
    ["the settings write fails", true, "remember"],
    ["the shell refuses the action", true, "execute"],
  ] as const)("%s: the failure is logged with the action and remember, and gives false", async (_name, remember, failing) => {
    const error = vi.spyOn(logger, "error");
    const steps = {
      remember: vi.fn(async () => {
        if (failing === "remember") throw new Error("disk full");
      }),
      execute: vi.fn(async () => {
        if (failing === "execute") throw "Unknown window close action";
      }),
    };
    await expect(resolveWindowClose("exit_app", remember, steps)).resolves.toBe(false);
    expect(error).toHaveBeenCalledWith("windowClose.resolve_failed", { action: "exit_app", remember }, expect.anything());
    if (failing === "remember") expect(steps.execute).not.toHaveBeenCalled();
  });
});
