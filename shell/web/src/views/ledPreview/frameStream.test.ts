import { describe, expect, test, vi } from "vitest";
import type { Color, DeviceLedUpdateEvent } from "../../api";
import { DrawScheduler, FrameThrottle, LedFrameStream, type ThrottleClock } from "./frameStream";

function fakeClock() {
  let now = 0;
  const timers: { at: number; run: () => void; id: number }[] = [];
  let nextId = 1;
  const clock: ThrottleClock = {
    now: () => now,
    setTimeout: (run, ms) => {
      const id = nextId++;
      timers.push({ at: now + ms, run, id });
      return id;
    },
    clearTimeout: (id) => {
      const index = timers.findIndex((timer) => timer.id === id);
      if (index >= 0) timers.splice(index, 1);
    },
  };
  const advance = (ms: number) => {
    const end = now + ms;
    for (;;) {
      timers.sort((a, b) => a.at - b.at);
      const next = timers[0];
      if (!next || next.at > end) break;
      timers.shift();
      now = next.at;
      next.run();
    }
    now = end;
  };
  return { clock, advance, pending: () => timers.length };
}

describe("frame throttle and drawing", () => {
  test("a burst of frames 5 ms apart is drawn once per 33 ms, the last one included", () => {
    const { clock, advance } = fakeClock();
    const drawn: number[] = [];
    const frames: (() => void)[] = [];
    let latest = -1;
    const scheduler = new DrawScheduler(
      () => drawn.push(latest),
      (run) => {
        frames.push(run);
        return frames.length;
      },
      () => undefined,
    );
    const shownAt: number[] = [];
    const throttle = new FrameThrottle<number>((frame) => {
      shownAt.push(clock.now());
      latest = frame;
      scheduler.request();
    }, clock);
    const animationFrame = () => {
      for (const run of frames.splice(0)) run();
    };
    for (let i = 0; i < 40; i += 1) {
      throttle.push(i);
      animationFrame();
      advance(5);
    }
    advance(100);
    animationFrame();
    expect(drawn[0]).toBe(0);
    expect(drawn.at(-1)).toBe(39);
    for (let i = 1; i < shownAt.length; i += 1) expect(shownAt[i]! - shownAt[i - 1]!).toBeGreaterThanOrEqual(33);
    expect(drawn.length).toBeLessThanOrEqual(Math.ceil((40 * 5) / 33) + 1);
  });

  test("many requests before an animation frame draw once; a cancelled scheduler draws nothing", () => {
    const frames: (() => void)[] = [];
    const draw = vi.fn();
    const scheduler = new DrawScheduler(draw, (run) => frames.push(run), () => undefined);
    scheduler.request();
    scheduler.request();
    expect(frames).toHaveLength(1);
    frames.shift()!();
    expect(draw).toHaveBeenCalledTimes(1);
    scheduler.request();
    scheduler.cancel();
    frames.shift()?.();
    expect(draw).toHaveBeenCalledTimes(1);
  });

  test("a stopped throttle shows nothing more", () => {
    const { clock, advance, pending } = fakeClock();
    const shown: number[] = [];
    const throttle = new FrameThrottle<number>((frame) => shown.push(frame), clock);
    throttle.push(1);
    throttle.push(2);
    throttle.stop();
    advance(50);
    throttle.push(3);
    expect(shown).toEqual([1]);
    expect(pending()).toBe(0);
  });
});

describe("frame stream", () => {
  const frame = (port: string, r: number): DeviceLedUpdateEvent => ({ port, colors: [{ r, g: 0, b: 0 }] });

  test("one subscription for concurrent starts; frames go by port and the last frame is kept", async () => {
    let handler: ((data: DeviceLedUpdateEvent) => void) | null = null;
    const listen = vi.fn(async (_event: string, h: (data: DeviceLedUpdateEvent) => void) => {
      handler = h;
      return () => undefined;
    });
    const stream = new LedFrameStream(() => ({ listen }));
    await Promise.all([stream.ensureStarted(), stream.ensureStarted()]);
    await stream.ensureStarted();
    expect(listen).toHaveBeenCalledTimes(1);
    const a: (readonly Color[])[] = [];
    const unsubscribe = stream.subscribe("a", (colors) => a.push(colors));
    handler!(frame("a", 1));
    handler!(frame("b", 2));
    unsubscribe();
    handler!(frame("a", 3));
    expect(a.map((colors) => colors[0]!.r)).toEqual([1]);
    expect(stream.lastFrame("a")?.[0]?.r).toBe(3);
    expect(stream.lastFrame("b")?.[0]?.r).toBe(2);
    handler!({ port: 5 } as unknown as DeviceLedUpdateEvent);
    expect(stream.lastFrame("c")).toBeUndefined();
  });

  test("a failed start is logged and the next caller tries again", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    let calls = 0;
    const stream = new LedFrameStream(() => ({
      listen: async () => {
        calls += 1;
        if (calls === 1) throw new Error("no connection");
        return () => undefined;
      },
    }));
    await stream.ensureStarted();
    await stream.ensureStarted();
    await stream.ensureStarted();
    expect(calls).toBe(2);
    error.mockRestore();
  });
});
