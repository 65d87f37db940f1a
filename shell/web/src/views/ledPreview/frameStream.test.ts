import { describe, expect, test, vi } from "vitest";
import type { Color } from "../../api";
import { ledFramePort } from "@velkora/web-core/api/ledFrameText";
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
  // The notification's text as the core writes it: keys in ascending order.
  const frameText = (port: string, r: number) =>
    JSON.stringify({ jsonrpc: "2.0", method: "event", params: { data: { colors: [{ r, g: 0, b: 0 }], port }, event: "device-led-update" } });

  test("one subscription for concurrent starts; frames go by port and the last frame is kept", async () => {
    let handler: ((port: string, text: string) => void) | null = null;
    const listenLedFrames = vi.fn(async (h: (port: string, text: string) => void) => {
      handler = h;
      return () => undefined;
    });
    const stream = new LedFrameStream(() => ({ listenLedFrames }));
    await Promise.all([stream.ensureStarted(), stream.ensureStarted()]);
    await stream.ensureStarted();
    expect(listenLedFrames).toHaveBeenCalledTimes(1);
    const a: (readonly Color[])[] = [];
    const unsubscribe = stream.subscribe("a", (colors) => a.push(colors));
    handler!("a", frameText("a", 1));
    handler!("b", frameText("b", 2));
    unsubscribe();
    handler!("a", frameText("a", 3));
    expect(a.map((colors) => colors[0]!.r)).toEqual([1]);
    expect(stream.lastFrame("a")?.[0]?.r).toBe(3);
    expect(stream.lastFrame("b")?.[0]?.r).toBe(2);
    handler!("c", "{not json");
    expect(stream.lastFrame("c")).toBeUndefined();
  });

  test("the source is told the ports shown, as previews of a port come and go", () => {
    const told: string[][] = [];
    const owners = new Set<object>();
    const stream = new LedFrameStream(() => ({
      listenLedFrames: async () => () => undefined,
      wantLedFramePorts: (owner: object, ports: readonly string[]) => {
        owners.add(owner);
        told.push([...ports]);
      },
    }));
    const first = stream.subscribe("a", () => undefined);
    const second = stream.subscribe("a", () => undefined);
    const other = stream.subscribe("b", () => undefined);
    first();
    second();
    second();
    other();
    expect(told).toEqual([["a"], ["a", "b"], ["b"], []]);
    expect(owners.size).toBe(1);
  });

  test("the port is read from the text's tail, escapes included; other events have none", () => {
    const cases: [string, string | null][] = [
      [frameText("usb:1", 0), "usb:1"],
      [frameText('a"b\\c', 0), 'a"b\\c'],
      [frameText("", 0), ""],
      [frameText("ext:\u00e9", 0), "ext:\u00e9"],
      [JSON.stringify({ jsonrpc: "2.0", method: "event", params: { data: { port: "x" }, event: "devices-changed" } }), null],
      ['{"jsonrpc":"2.0","method":"event","params":{"data":{},"event":"device-led-update"}}', null],
    ];
    for (const [text, port] of cases) expect(ledFramePort(text)).toBe(port);
  });

  test("a failed start is logged and the next caller tries again", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    let calls = 0;
    const stream = new LedFrameStream(() => ({
      listenLedFrames: async () => {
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
