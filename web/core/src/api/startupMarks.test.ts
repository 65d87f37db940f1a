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

describe("what waits for the first paint", () => {
  test("asked for while the first render is drawn, it runs once that render is painted", async () => {
    const { afterFirstPaint, reportFirstPaint } = await freshModule();
    const early = vi.fn();
    // The render's effects ask first; the page reports the render in the same task.
    afterFirstPaint(early);
    reportFirstPaint();
    await vi.advanceTimersByTimeAsync(100);
    expect(early).not.toHaveBeenCalled();
    drawFrame();
    await vi.advanceTimersByTimeAsync(0);
    expect(early).toHaveBeenCalledTimes(1);
    const late = vi.fn();
    afterFirstPaint(late);
    expect(late).toHaveBeenCalledTimes(1);
    expect(early).toHaveBeenCalledTimes(1);
  });

  test("in a page that reports no render (a test, the bare root view) it runs at the end of the task", async () => {
    const { afterFirstPaint } = await freshModule();
    const run = vi.fn();
    afterFirstPaint(run);
    expect(run).not.toHaveBeenCalled();
    await Promise.resolve();
    expect(run).toHaveBeenCalledTimes(1);
  });

  test("one failing piece of work does not keep the others from running", async () => {
    const { afterFirstPaint, reportFirstPaint } = await freshModule();
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const after = vi.fn();
    afterFirstPaint(() => {
      throw new Error("broken");
    });
    afterFirstPaint(after);
    reportFirstPaint();
    drawFrame();
    await vi.advanceTimersByTimeAsync(0);
    expect(after).toHaveBeenCalledTimes(1);
    expect(error).toHaveBeenCalledTimes(1);
  });
});
