import { LiveValueSender } from "@velkora/web-core/live";
import { afterEach, describe, expect, test, vi } from "vitest";
import { MIN_SWITCH_MS, runEffectSwitch } from "./effectSwitch";

describe("the effect switch", () => {
  test("calls, refreshes, then waits out the rest of the minimum pending time", async () => {
    const log: string[] = [];
    let clock = 1000;
    await runEffectSwitch({ port: "p", outputId: "o" }, "wave", {
      setEffect: async (request) => {
        log.push(`set ${JSON.stringify(request)}`);
        clock += 50;
      },
      refresh: async () => {
        log.push("refresh");
        clock += 30;
      },
      onFailure: () => log.push("failed"),
      now: () => clock,
      sleep: async (ms) => {
        log.push(`sleep ${ms}`);
      },
    });
    expect(log).toEqual(['set {"port":"p","outputId":"o","effectId":"wave"}', "refresh", `sleep ${MIN_SWITCH_MS - 80}`]);
  });

  test("a slow switch does not wait; a refused one is reported and not refreshed", async () => {
    const log: string[] = [];
    let clock = 0;
    const steps = {
      refresh: async () => {
        log.push("refresh");
      },
      onFailure: (error: unknown) => log.push(`failed ${(error as Error).message}`),
      now: () => clock,
      sleep: async (ms: number) => {
        log.push(`sleep ${ms}`);
      },
    };
    await runEffectSwitch({ port: "p" }, "a", { ...steps, setEffect: async () => void (clock += 900) });
    await runEffectSwitch({ port: "p" }, "b", {
      ...steps,
      setEffect: async () => {
        throw new Error("Unknown effect");
      },
    });
    expect(log).toEqual(["refresh", "failed Unknown effect"]);
  });
});

describe("the latest-value sender", () => {
  afterEach(() => vi.useRealTimers());

  const deferred = () => {
    let resolve!: () => void;
    let reject!: (error: unknown) => void;
    const promise = new Promise<void>((res, rej) => {
      resolve = res;
      reject = rej;
    });
    return { promise, resolve, reject };
  };

  test("with no interval: the first value at once, then only the newest when the answer comes", async () => {
    vi.useFakeTimers();
    const sent: number[] = [];
    const answers: ReturnType<typeof deferred>[] = [];
    const sender = new LiveValueSender<number>((value) => {
      sent.push(value);
      const answer = deferred();
      answers.push(answer);
      return answer.promise;
    });
    sender.schedule(1);
    sender.schedule(2);
    sender.schedule(3);
    expect(sent).toEqual([1]);
    answers[0]?.resolve();
    await vi.advanceTimersByTimeAsync(0);
    expect(sent).toEqual([1, 3]);
    answers[1]?.resolve();
    await vi.advanceTimersByTimeAsync(0);
    // Equal to the last value sent: skipped, unless forced.
    sender.schedule(3);
    expect(sent).toEqual([1, 3]);
    sender.schedule(3, { force: true });
    expect(sent).toEqual([1, 3, 3]);
  });

  test("with an interval the waiting value goes when the timer runs; cancel drops it", async () => {
    vi.useFakeTimers();
    const sent: number[] = [];
    const sender = new LiveValueSender<number>(async (value) => void sent.push(value), 100);
    sender.schedule(1);
    sender.schedule(2);
    expect(sent).toEqual([]);
    await vi.advanceTimersByTimeAsync(100);
    expect(sent).toEqual([2]);
    sender.schedule(5);
    sender.cancel();
    await vi.advanceTimersByTimeAsync(500);
    expect(sent).toEqual([2]);
  });

  test("a failure goes to the error callback and the value counts as not sent", async () => {
    vi.useFakeTimers();
    const errors: unknown[] = [];
    let fail = true;
    const sent: number[] = [];
    const sender = new LiveValueSender<number>(
      async (value) => {
        sent.push(value);
        if (fail) throw new Error("busy");
      },
      0,
      { onError: (error) => errors.push(error) },
    );
    sender.schedule(7);
    await vi.advanceTimersByTimeAsync(0);
    expect(errors).toHaveLength(1);
    fail = false;
    sender.schedule(7);
    await vi.advanceTimersByTimeAsync(0);
    expect(sent).toEqual([7, 7]);
  });
});
