// @vitest-environment happy-dom
// The effect panel against a stand-in core over a real WebSocket: one effect switch at a time,
// and a brightness drag that keeps one request in flight however slowly the core answers.
import { act, cleanup, fireEvent, screen } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, describe, expect, test, vi } from "vitest";
import { type DeviceDto, type EffectDto } from "../../api";
import { device } from "../../test/devices";
import { FakeCore, until } from "@velkora/web-core/test/fakeCore";
import { renderThemed, roundTrip, startStandInCore, stopStandInCore } from "../../test/standInCore";
import { EffectPanel } from "./EffectPanel";

// The kit's slider needs real pointer geometry; a stand-in gives the panel the same two calls:
// a live change per step and a commit at the release.
vi.mock("../../controls", async (load) => {
  const actual = await load<typeof import("../../controls")>();
  function Slider(props: { label?: unknown; value: number; onChange?(value: number): void; onCommit?(value: number): void }) {
    return (
      <input
        data-testid={`slider-${String(props.label)}`}
        type="range"
        value={props.value}
        onChange={(event) => props.onChange?.(Number(event.target.value))}
        onBlur={(event) => props.onCommit?.(Number(event.target.value))}
      />
    );
  }
  return { ...actual, LabeledSlider: Slider };
});

let core: FakeCore;

beforeAll(async () => {
  core = await startStandInCore();
});

afterAll(() => stopStandInCore(core));

afterEach(cleanup);

const effect = (id: string): EffectDto => ({ id, name: { raw: id, byLocale: { "en-US": id } }, icon: "Sparkles", params: [] });
const effects = [effect("wave"), effect("glow")];

function lamp(): DeviceDto {
  const dto = device({ port: "lamp", outputs: [{ id: "main", leds: 8 }], effect: "wave", selected: "wave" });
  dto.brightness = { effective_value: 40, is_following: false };
  return dto;
}

function renderPanel(onRefresh = vi.fn(async () => undefined)) {
  renderThemed(
    <EffectPanel
      device={lamp()}
      scope={{ port: "lamp" }}
      linkedControl={false}
      effects={effects}
      onRefresh={onRefresh}
      onSelectScope={() => undefined}
      locks={[]}
    />,
  );
  return onRefresh;
}

/** Polls `check`, letting React render between the polls (updates inside one act wait for its end). */
async function settle(check: () => boolean, what: string) {
  const deadline = performance.now() + 5000;
  while (!check()) {
    if (performance.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 5));
    });
  }
}

const sent = (method: string, from: number) => core.received.slice(from).filter((request) => request.method === method);
/** Answers every request of other methods at once, so that only `method` waits for the test. */
function answerOthers(method: string, from: number, answered: Set<number>) {
  for (const request of core.received.slice(from))
    if (request.method !== method && !answered.has(request.id)) {
      answered.add(request.id);
      core.reply(request.id, request.method === "get_app_config" ? null : []);
    }
}

describe("the effect panel", () => {
  test("two quick clicks on different cards send one effect switch, which lasts at least 150 ms", async () => {
    const from = core.received.length;
    const onRefresh = renderPanel();
    const card = (id: string) => document.querySelector(`[data-effect-id="${id}"]`) as HTMLElement;
    const started = performance.now();
    fireEvent.click(card("glow"));
    fireEvent.click(card("wave"));
    await until(() => sent("set_scope_effect", from).length === 1, "the switch");
    const request = sent("set_scope_effect", from)[0]!;
    expect(request.params).toEqual({ port: "lamp", effectId: "glow" });
    expect(card("wave").className).toContain("is-dimmed");
    await act(async () => core.reply(request.id, null));
    await settle(() => !card("wave").className.includes("is-dimmed"), "the switch to end");
    const ended = performance.now();
    expect(ended - started).toBeGreaterThanOrEqual(150);
    expect(onRefresh).toHaveBeenCalledTimes(1);
    expect(sent("set_scope_effect", from)).toHaveLength(1);
  });

  test("a brightness drag under a slow core keeps one request in flight; the release sends once more", async () => {
    const from = core.received.length;
    const answered = new Set<number>();
    const onRefresh = renderPanel();
    const slider = screen.getByTestId("slider-Brightness") as HTMLInputElement;
    let value = 40;
    const step = async () => {
      value += 1;
      await act(async () => {
        fireEvent.change(slider, { target: { value: String(value) } });
      });
    };
    await step(); // 41 goes out at once
    await until(() => sent("set_scope_brightness", from).length === 1, "the first live value");
    for (let i = 0; i < 4; i += 1) await step(); // 42..45 wait
    await roundTrip(core);
    answerOthers("set_scope_brightness", from, answered);
    const first = sent("set_scope_brightness", from);
    expect(first.map((request) => (request.params as { brightness: number }).brightness)).toEqual([41]);
    await act(async () => core.reply(first[0]!.id, null));
    await until(() => sent("set_scope_brightness", from).length === 2, "the newest waiting value");
    const second = sent("set_scope_brightness", from)[1]!;
    expect((second.params as { brightness: number }).brightness).toBe(45);
    await act(async () => core.reply(second.id, null));
    await roundTrip(core);
    expect(sent("set_scope_brightness", from)).toHaveLength(2);

    // The release at the last value sent: sent once more as a commit, then a refresh.
    await act(async () => {
      fireEvent.blur(slider);
    });
    await until(() => sent("set_scope_brightness", from).length === 3, "the commit");
    const commit = sent("set_scope_brightness", from)[2]!;
    expect(commit.params).toEqual({ port: "lamp", brightness: 45 });
    await act(async () => core.reply(commit.id, null));
    await roundTrip(core);
    expect(onRefresh).toHaveBeenCalledTimes(1);
  });

  test("a refused release reads the core's value back: the slider leaves the dragged value", async () => {
    const from = core.received.length;
    const answered = new Set<number>();
    const onRefresh = renderPanel();
    const slider = screen.getByTestId("slider-Brightness") as HTMLInputElement;
    await act(async () => {
      fireEvent.change(slider, { target: { value: "70" } });
    });
    await until(() => sent("set_scope_brightness", from).length === 1, "the live value");
    await act(async () => core.fail(sent("set_scope_brightness", from)[0]!.id, "brightness refused"));
    await act(async () => {
      fireEvent.blur(slider);
    });
    await until(() => sent("set_scope_brightness", from).length === 2, "the commit");
    answerOthers("set_scope_brightness", from, answered);
    await act(async () => core.fail(sent("set_scope_brightness", from)[1]!.id, "brightness refused"));
    await settle(() => slider.value === "40", "the core's value");
    expect(onRefresh).toHaveBeenCalledTimes(1);
  });
});
