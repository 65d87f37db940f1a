import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { deferred } from "../test/fakeCore";
import { LiveValueSender } from "./LiveValueSender";

/** A sender whose requests the test completes one by one. */
function harness<T>(options: { areEqual?: (a: T, b: T) => boolean } = {}, intervalMs = 0) {
  const sent: T[] = [];
  const requests: ReturnType<typeof deferred<void>>[] = [];
  const errors: unknown[] = [];
  const sender = new LiveValueSender<T>(
    (value) => {
      sent.push(value);
      const request = deferred<void>();
      requests.push(request);
      return request.promise;
    },
    intervalMs,
    { ...options, onError: (error) => errors.push(error) },
  );
  // Runs what the finished request set off, the 0 ms timer that sends what waited included.
  const settle = () => vi.runAllTimersAsync();
  return { sender, sent, requests, errors, settle };
}

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
});

describe("LiveValueSender", () => {
  test("1, 2, 3 while 1 is running sends 1 and then only 3", async () => {
    const { sender, sent, requests, settle } = harness<number>();
    sender.schedule(1);
    sender.schedule(2);
    sender.schedule(3);
    expect(sent).toEqual([1]);
    requests[0]?.resolve();
    await settle();
    expect(sent).toEqual([1, 3]);
    requests[1]?.resolve();
    await settle();
    expect(sent).toEqual([1, 3]);
  });

  test("the last value sent is dropped, unless forced; an equal value leaves the pending one waiting", async () => {
    const { sender, sent, requests, settle } = harness<{ v: number }>({ areEqual: (a, b) => a.v === b.v });
    sender.schedule({ v: 5 });
    requests[0]?.resolve();
    await settle();
    sender.schedule({ v: 5 });
    expect(sent).toHaveLength(1);
    sender.schedule({ v: 5 }, { force: true });
    expect(sent).toHaveLength(2);
    // While 5 runs again, 6 waits; scheduling 5 (the last sent) leaves 6 to be sent.
    sender.schedule({ v: 6 });
    sender.schedule({ v: 5 });
    requests[1]?.resolve();
    await settle();
    expect(sent.map((value) => value.v)).toEqual([5, 5, 6]);
  });

  test("cancel drops what waits; the running request still completes and counts as sent", async () => {
    const { sender, sent, requests, settle } = harness<number>();
    sender.schedule(1);
    sender.schedule(2);
    sender.cancel();
    requests[0]?.resolve();
    await settle();
    expect(sent).toEqual([1]);
    sender.schedule(1);
    expect(sent).toEqual([1]);
  });

  test("a failed value is reported, never becomes the last sent, and is sent again when scheduled again", async () => {
    const { sender, sent, requests, errors, settle } = harness<number>();
    sender.schedule(4);
    requests[0]?.reject(new Error("Brightness is following parent mode at this scope"));
    await settle();
    expect(errors).toHaveLength(1);
    sender.schedule(4);
    expect(sent).toEqual([4, 4]);
  });

  test("with an interval, values are gathered until the timer fires", async () => {
    const { sender, sent } = harness<number>({}, 50);
    sender.schedule(1);
    sender.schedule(2);
    expect(sent).toEqual([]);
    await vi.advanceTimersByTimeAsync(49);
    expect(sent).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(sent).toEqual([2]);
  });

  test.each([
    ["the live send answers first", [0, 1]],
    ["the commit answers first", [1, 0]],
  ])("a commit drops what waits and becomes the last value sent (%s)", async (_name, order) => {
    const { sender, sent, requests, errors, settle } = harness<number>();
    sender.schedule(48);
    sender.schedule(49);
    const committed = sender.commit(50);
    expect(sent).toEqual([48, 50]);
    for (const index of order) requests[index]?.resolve();
    await committed;
    await settle();
    // 49 was dropped; 50 counts as sent, so 48 is new again and 50 is not.
    sender.schedule(50);
    expect(sent).toEqual([48, 50]);
    sender.schedule(48);
    expect(sent).toEqual([48, 50, 48]);
    expect(errors).toEqual([]);
  });

  test("a refused commit fails to its caller alone and leaves the last value sent", async () => {
    const { sender, sent, requests, errors, settle } = harness<number>();
    sender.schedule(30);
    requests[0]?.resolve();
    await settle();
    const committed = sender.commit(70);
    requests[1]?.reject(new Error("refused"));
    await expect(committed).rejects.toThrow("refused");
    expect(errors).toEqual([]);
    sender.schedule(30);
    expect(sent).toEqual([30, 70]);
    sender.schedule(70);
    expect(sent).toEqual([30, 70, 70]);
  });
});
