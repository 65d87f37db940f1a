import { describe, expect, test } from "vitest";
import type { DeviceDto, OutputDto } from "../api/types";
import { matchesCount, planSave, saveLedCounts, targetOutputs } from "./counts";
import { LedPreview, newSessionId, previewPattern, type PreviewSession } from "./preview";

const R = { r: 255, g: 0, b: 0 };
const G = { r: 0, g: 255, b: 0 };

describe("the preview pattern", () => {
  test.each([
    [0, null],
    [1, [R]],
    [2, [R, R]],
    [4, [R, G, G, R]],
  ])("%s LEDs", (count, colors) => {
    expect(previewPattern(count)).toEqual(colors === null ? null : { offset: 0, colors });
  });

  test("a session id is a UUID where the browser offers one", () => {
    expect(newSessionId()).toMatch(/^[0-9a-f-]{36}$|^preview-\d+-[0-9a-z]{8}$/);
  });
});

function recorder(failOn: string | null = null) {
  const calls: string[] = [];
  const failures: string[] = [];
  let ticks: (() => void) | null = null;
  let next = 0;
  const call = (name: string) => async (session: PreviewSession & { colors?: { r: number; g: number; b: number }[] }) => {
    const colors = session.colors ? ` ${session.colors.map((c) => (c.r ? "R" : c.g ? "G" : "K")).join("")}` : "";
    calls.push(`${name} ${session.outputId}/${session.sessionId}${colors}`);
    if (name === failOn) throw new Error(`${name} refused`);
  };
  const preview = new LedPreview({
    begin: call("begin"),
    keepalive: call("keepalive"),
    update: call("update"),
    end: call("end"),
    onFailure: (error) => failures.push((error as Error).message),
    newSessionId: () => `s${++next}`,
    setInterval: (run) => {
      ticks = run;
      return 1;
    },
    clearInterval: () => {
      ticks = null;
    },
  });
  return { preview, calls, failures, tick: () => ticks?.() };
}

describe("the preview sessions", () => {
  test("begin, updates only for new patterns, keepalives, then end, strictly in order", async () => {
    const { preview, calls, tick } = recorder();
    preview.start("p", ["main"]);
    preview.show("main", 3);
    preview.show("main", 3);
    tick();
    preview.show("main", 4);
    await preview.idle();
    preview.stop();
    preview.show("main", 5);
    await preview.idle();
    expect(calls).toEqual(["begin main/s1", "update main/s1 RGR", "keepalive main/s1", "update main/s1 RGGR", "end main/s1"]);
  });

  test("a shrinking count pads with black to the previous length; 0 darkens what was lit, then nothing more", async () => {
    const { preview, calls } = recorder();
    preview.start("p", ["main"]);
    preview.show("main", 5);
    preview.show("main", 2);
    preview.show("main", 3);
    preview.show("main", 0);
    preview.show("main", 0);
    preview.show("main", 1);
    await preview.idle();
    expect(calls.slice(1)).toEqual([
      "update main/s1 RGGGR",
      "update main/s1 RRKKK",
      "update main/s1 RGR",
      "update main/s1 KKK",
      "update main/s1 R",
    ]);
  });

  test("a failed call is reported and the chain goes on; a failed end is ignored", async () => {
    const { preview, calls, failures } = recorder("begin");
    preview.start("p", ["a", "b"]);
    preview.show("a", 1);
    await preview.idle();
    expect(calls).toEqual(["begin a/s1", "begin b/s2", "update a/s1 R"]);
    expect(failures).toEqual(["begin refused", "begin refused"]);
    const ending = recorder("end");
    ending.preview.start("p", ["a"]);
    ending.preview.stop();
    await ending.preview.idle();
    expect(ending.failures).toEqual([]);
  });

  test("a keep-alive still queued or unanswered is not queued again; once answered, the next tick sends one", async () => {
    let ticks: () => void = () => undefined;
    const answers: (() => void)[] = [];
    const kept: string[] = [];
    const preview = new LedPreview({
      begin: async () => undefined,
      keepalive: (session) => {
        kept.push(session.outputId);
        return new Promise<void>((resolve) => answers.push(resolve));
      },
      update: async () => undefined,
      end: async () => undefined,
      onFailure: () => undefined,
      setInterval: (run) => {
        ticks = run;
        return 1;
      },
      clearInterval: () => undefined,
    });
    preview.start("p", ["a", "b"]);
    ticks();
    ticks();
    ticks();
    await new Promise((resolve) => setTimeout(resolve, 0));
    // The chain runs one call at a time: a's keep-alive is out, b's waits behind it.
    expect(kept).toEqual(["a"]);
    answers.shift()?.();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(kept).toEqual(["a", "b"]);
    answers.shift()?.();
    await preview.idle();
    ticks();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(kept).toEqual(["a", "b", "a"]);
    answers.shift()?.();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(kept).toEqual(["a", "b", "a", "b"]);
    answers.shift()?.();
    await preview.idle();
  });

  test("restarting ends the old sessions, drops their queued updates and begins fresh ones", async () => {
    const { preview, calls } = recorder();
    preview.start("p", ["a"]);
    preview.show("a", 2);
    preview.start("p", ["a"]);
    preview.show("a", 2);
    await preview.idle();
    expect(calls).toEqual(["begin a/s1", "end a/s1", "begin a/s2", "update a/s2 RR"]);
  });
});

const caps = (min: number, max: number, editable = true) => ({ editable, min_total_leds: min, max_total_leds: max, allowed_total_leds: [] });
const output = (id: string, extra: Partial<OutputDto> = {}) =>
  ({ id, name: `Out ${id}`, output_type: "Linear", leds_count: 10, capabilities: caps(1, 60), segments: [], ...extra }) as OutputDto;
const linear = (id: string, leds: number) => ({ id, name: id, segment_type: "Linear", leds_count: leds }) as OutputDto["segments"][number];

describe("what the dialog saves", () => {
  const device = {
    port: "p",
    outputs: [output("fixed", { capabilities: caps(0, 10, false) }), output("a", { segments: [linear("seg-a", 10)] }), output("b")],
  } as unknown as DeviceDto;

  test("targets: every editable output, or the one asked for, else the first editable", () => {
    expect(targetOutputs(device).map((o) => o.id)).toEqual(["a", "b"]);
    expect(targetOutputs(device, "b").map((o) => o.id)).toEqual(["b"]);
    expect(targetOutputs(device, "fixed").map((o) => o.id)).toEqual(["a"]);
  });

  test("an output with one linear segment of the count is skipped; one without segments always saves", () => {
    const [, a, b] = device.outputs as [OutputDto, OutputDto, OutputDto];
    expect(matchesCount(a, 10)).toBe(true);
    expect(planSave([a, b], { a: 10, b: 10 }).map((s) => [s.output.id, s.segmentId])).toEqual([["b", "simple-b"]]);
    expect(planSave([a], { a: 10 })).toEqual([]);
    expect(planSave([a], { a: 12 })[0]?.segmentId).toBe("seg-a");
  });

  test("counts outside the limits are refused, with a maximum of 0 refusing even 1", () => {
    const zero = output("z", { capabilities: caps(0, 0) });
    expect(planSave([zero], { z: 1 })[0]?.problem).toEqual({ kind: "above", name: "Out z", total: 1, limit: 0 });
    expect(planSave([output("m", { capabilities: caps(5, 60) })], { m: 2 })[0]?.problem).toEqual({ kind: "below", name: "Out m", total: 2, limit: 5 });
  });

  test("the save sends one linear segment per changed output in order, reloads, and reports the scope", async () => {
    const calls: string[] = [];
    const [, a, b] = device.outputs as [OutputDto, OutputDto, OutputDto];
    const plan = planSave([a, b], { a: 20, b: 30 });
    const reloaded = { port: "p", outputs: [output("a", { segments: [linear("seg-a", 20)] }), output("b", { segments: [linear("simple-b", 30)] })] } as unknown as DeviceDto;
    const result = await saveLedCounts("p", plan, undefined, [a, b], {
      setOutputSegments: async (request) => void calls.push(JSON.stringify(request)),
      getDevice: async (port) => {
        calls.push(`get ${port}`);
        return reloaded;
      },
    });
    expect(calls).toEqual([
      '{"port":"p","outputId":"a","segments":[{"id":"seg-a","name":"Out a","segment_type":"Linear","leds_count":20}]}',
      '{"port":"p","outputId":"b","segments":[{"id":"simple-b","name":"Out b","segment_type":"Linear","leds_count":30}]}',
      "get p",
    ]);
    expect(result.report).toEqual({ port: "p", outputId: "a", segmentId: "seg-a" });
  });

  test("a refused output stops the save after the outputs already saved", async () => {
    const calls: string[] = [];
    const [, a, b] = device.outputs as [OutputDto, OutputDto, OutputDto];
    const attempt = saveLedCounts("p", planSave([a, b], { a: 20, b: 30 }), "b", [a, b], {
      setOutputSegments: async (request) => {
        calls.push(request.outputId);
        if (request.outputId === "b") throw new Error("Output is locked");
      },
      getDevice: async () => device,
    });
    await expect(attempt).rejects.toThrow("Output is locked");
    expect(calls).toEqual(["a", "b"]);
  });
});
