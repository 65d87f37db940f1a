import { describe, expect, test } from "vitest";
import type { ConnectionState, LedEditSession } from "../../api";
import { deferred } from "@velkora/web-core/test/fakeCore";
import { buildPayload, PreviewClient, samePayload, type PreviewPayload } from "./previewClient";

const R = { r: 255, g: 0, b: 0 };
const G = { r: 0, g: 255, b: 0 };
const K = { r: 0, g: 0, b: 0 };

test.each([
  [1, [R]],
  [2, [R, R]],
  [5, [R, G, G, G, R]],
])("a payload of %i LEDs", (count, colors) => {
  expect(buildPayload(3, count)).toEqual({ offset: 3, colors });
});

test("no payload for no LEDs; negatives count as 0; equal payloads are the same", () => {
  expect(buildPayload(0, 0)).toBeNull();
  expect(buildPayload(-4, -1)).toBeNull();
  expect(buildPayload(-4, 1)?.offset).toBe(0);
  expect(samePayload(buildPayload(1, 3), buildPayload(1, 3))).toBe(true);
  expect(samePayload(buildPayload(1, 3), buildPayload(2, 3))).toBe(false);
  expect(samePayload(null, null)).toBe(true);
  expect(samePayload(null, buildPayload(0, 1))).toBe(false);
});

interface Call {
  method: string;
  sessionId: string;
  offset?: number;
  colors?: PreviewPayload["colors"];
}

function recorder(failing = new Set<string>(), hold?: Promise<void>) {
  const calls: Call[] = [];
  const errors: unknown[] = [];
  const step = (method: string) => async (request: LedEditSession & Partial<PreviewPayload>) => {
    // Every call takes a turn of its own, so that an order kept only by luck would show.
    await new Promise((resolve) => setTimeout(resolve, method === "begin" ? 5 : 0));
    if (hold && method === "begin") await hold;
    const call: Call = { method, sessionId: request.sessionId };
    if (request.offset !== undefined) call.offset = request.offset;
    if (request.colors !== undefined) call.colors = request.colors;
    calls.push(call);
    if (failing.has(method)) throw new Error(`${method} failed`);
  };
  let ids = 0;
  let tick: () => void = () => undefined;
  let announce: (state: ConnectionState) => void = () => undefined;
  const client = new PreviewClient(
    {
      beginLedEditPreview: step("begin"),
      updateLedEditPreview: step("update"),
      keepaliveLedEditPreview: step("keepalive"),
      endLedEditPreview: step("end"),
    },
    {
      onError: (error) => errors.push(error),
      sessionId: () => `s${++ids}`,
      setInterval: (run) => {
        tick = run;
        return 1;
      },
      clearInterval: () => undefined,
      connection: {
        onConnectionStateChange: (subscriber) => {
          announce = subscriber;
          return () => {
            announce = () => undefined;
          };
        },
      },
    },
  );
  return { client, calls, errors, tick: () => tick(), announce: (state: ConnectionState["state"]) => announce({ state, url: null }) };
}

describe("the preview client", () => {
  test("one chain keeps begin, updates, keep-alives and end in issue order, through failures", async () => {
    const { client, calls, errors, tick } = recorder(new Set(["begin", "end"]));
    client.start("p", "o");
    client.send("o", buildPayload(0, 3));
    tick();
    client.send("o", buildPayload(0, 3));
    client.send("o", null);
    client.send("o", null);
    await client.queue.idle();
    client.endAll();
    client.start("p", "o");
    client.send("o", buildPayload(2, 1));
    await client.queue.idle();
    expect(calls.map((call) => `${call.method}:${call.sessionId}`)).toEqual([
      "begin:s1",
      "update:s1",
      "keepalive:s1",
      "update:s1",
      "end:s1",
      "begin:s2",
      "update:s2",
    ]);
    expect(calls[3]).toMatchObject({ offset: 0, colors: [] });
    // The failed begins are logged, the failed end is not.
    expect(errors).toHaveLength(2);
  });

  test("a shorter payload pads with black to where the last one ended", async () => {
    const { client, calls } = recorder();
    client.start("p", "o");
    client.send("o", buildPayload(0, 5));
    client.send("o", buildPayload(0, 3));
    client.send("o", buildPayload(0, 2));
    await client.queue.idle();
    expect(calls.slice(1).map((call) => call.colors)).toEqual([
      [R, G, G, G, R],
      [R, G, R, K, K],
      [R, R, K],
    ]);
  });

  test("a step queued for a replaced or ended session does nothing", async () => {
    const { client, calls } = recorder();
    client.start("p", "o");
    client.send("o", buildPayload(0, 4));
    client.start("p", "o");
    await client.queue.idle();
    client.send("o", buildPayload(0, 4));
    client.endAll();
    await client.queue.idle();
    // Updates made for s1 and s2 find their session gone by the time their turn comes.
    expect(calls.map((call) => `${call.method}:${call.sessionId}`)).toEqual(["begin:s1", "begin:s2", "end:s2"]);
  });

  test("a session has at most one keep-alive waiting, however many seconds pass meanwhile", async () => {
    const slowBegin = deferred();
    const { client, calls, tick } = recorder(new Set(), slowBegin.promise);
    client.start("p", "o");
    tick();
    tick();
    tick();
    slowBegin.resolve();
    await client.queue.idle();
    tick();
    await client.queue.idle();
    expect(calls.map((call) => call.method)).toEqual(["begin", "keepalive", "keepalive"]);
  });

  test("after a lost connection comes back each session begins anew with its last payload; after the end nothing", async () => {
    const { client, calls, announce } = recorder();
    client.start("p", "o");
    client.send("o", buildPayload(1, 3));
    await client.queue.idle();
    announce("connected");
    announce("disconnected");
    announce("connecting");
    announce("connected");
    await client.queue.idle();
    expect(calls.map((call) => `${call.method}:${call.sessionId}`)).toEqual(["begin:s1", "update:s1", "begin:s2", "update:s2"]);
    expect(calls[3]).toMatchObject({ offset: 1, colors: [R, G, R] });
    client.endAll();
    announce("disconnected");
    announce("connected");
    await client.queue.idle();
    expect(calls.map((call) => call.method)).toEqual(["begin", "update", "begin", "update", "end"]);
  });
});
