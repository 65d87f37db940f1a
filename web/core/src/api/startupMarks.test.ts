// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";

const info = vi.fn();
vi.mock("./logger", () => ({ logger: { info: (...args: unknown[]) => info(...args) } }));

// The frames of the page, drawn when the test says so.
let frames: FrameRequestCallback[] = [];
function drawFrame(): void {
  const due = frames;
  frames = [];
  for (const callback of due) callback(performance.now());
}

async function freshModule() {
  vi.resetModules();
  return import("./startupMarks");
}

beforeEach(() => {
  vi.useFakeTimers();
  frames = [];
  info.mockClear();
  vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => frames.push(callback));
  document.documentElement.removeAttribute("data-painted");
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("what waits for the first frame", () => {
  test("runs once, right after the frame was drawn, and not again at the fallback", async () => {
    const { afterFirstFrame } = await freshModule();
    const run = vi.fn();
    afterFirstFrame(run);
    await vi.advanceTimersByTimeAsync(50);
    expect(run).not.toHaveBeenCalled();
    drawFrame();
    expect(run).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(0);
    expect(run).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(500);
    expect(run).toHaveBeenCalledTimes(1);
  });

  test("runs after the fallback in a page that draws no frames (a hidden one)", async () => {
    const { afterFirstFrame } = await freshModule();
    const run = vi.fn();
    afterFirstFrame(run, 100);
    await vi.advanceTimersByTimeAsync(99);
    expect(run).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(run).toHaveBeenCalledTimes(1);
    drawFrame();
    await vi.advanceTimersByTimeAsync(0);
    expect(run).toHaveBeenCalledTimes(1);
  });
});

describe("the first paint", () => {
  test("is painted only after the frame that shows the rendered root view, marked on the document once", async () => {
    const { firstFramePainted, markStartup, reportFirstPaint } = await freshModule();
    markStartup("modules");
    reportFirstPaint();
    reportFirstPaint();
    expect(firstFramePainted()).toBe(false);
    expect(document.documentElement.hasAttribute("data-painted")).toBe(false);
    drawFrame();
    await vi.advanceTimersByTimeAsync(0);
    expect(firstFramePainted()).toBe(true);
    expect(document.documentElement.hasAttribute("data-painted")).toBe(true);
    expect(info).toHaveBeenCalledTimes(1);
    const [message, fields] = info.mock.calls[0] as [string, { marks: Record<string, number> }];
    expect(message).toBe("frontend.first_paint");
    expect(Object.keys(fields.marks)).toEqual(["modules", "rendered", "painted"]);
  });
});
