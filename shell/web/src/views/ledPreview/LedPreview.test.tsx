// @vitest-environment happy-dom
import { ChakraProvider } from "@chakra-ui/react";
import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { StrictMode } from "react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { device } from "../../test/devices";
import { pageSystem } from "../../theme";
import { LedFrameStream } from "./frameStream";
import { LedPreview } from "./LedPreview";

beforeEach(() => {
  vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockReturnValue({
    width: 400,
    height: 80,
    x: 0,
    y: 0,
    top: 0,
    left: 0,
    right: 400,
    bottom: 80,
    toJSON: () => ({}),
  } as DOMRect);
});

afterEach(cleanup);

const stream = () => new LedFrameStream(() => ({ listenLedFrames: async () => () => undefined }));

describe("the live preview", () => {
  test("a click or Enter on a block picks its output; a segment scope without zones leaves no zones", async () => {
    const strip = device({ port: "p", outputs: [{ id: "a", leds: 30 }, { id: "b", leds: 30 }] });
    const onSelectScope = vi.fn();
    const view = render(
      <ChakraProvider value={pageSystem}>
        <LedPreview device={strip} scope={{ port: "p" }} onSelectScope={onSelectScope} stream={stream()} />
      </ChakraProvider>,
    );
    await act(async () => undefined);
    const zones = [...document.querySelectorAll<HTMLElement>(".led-preview-hit")];
    expect(zones.map((zone) => zone.dataset.outputId)).toEqual(["a", "b"]);
    // Each zone reaches 10 px beyond its block: the first block is at x 240, 65 px wide.
    expect([zones[0]!.style.left, zones[0]!.style.width]).toEqual(["230px", "85px"]);
    fireEvent.click(zones[1]!);
    fireEvent.keyDown(zones[0]!, { key: "Enter" });
    expect(onSelectScope.mock.calls).toEqual([[{ port: "p", outputId: "b" }], [{ port: "p", outputId: "a" }]]);

    const matrix = device({ port: "m", outputs: [{ id: "grid", type: "Matrix", leds: 4 }] });
    matrix.outputs[0]!.matrix = { width: 2, height: 2, map: [0, 1, 2, 3] };
    view.rerender(
      <ChakraProvider value={pageSystem}>
        <LedPreview key="m" device={matrix} scope={{ port: "m", outputId: "grid", segmentId: "s" }} onSelectScope={onSelectScope} stream={stream()} />
      </ChakraProvider>,
    );
    await act(async () => undefined);
    expect(document.querySelectorAll(".led-preview-hit")).toHaveLength(0);
    expect(document.querySelector("[data-testid=led-preview]")?.getAttribute("data-blocks")).toBe("0");
  });

  test("frames of the port reach the preview through the stream; other ports' frames do not", async () => {
    let handler: ((port: string, text: string) => void) | null = null;
    const source = new LedFrameStream(() => ({
      listenLedFrames: async (h: (port: string, text: string) => void) => {
        handler = h;
        return () => undefined;
      },
    }));
    const subscribe = vi.spyOn(source, "subscribe");
    const view = render(
      <ChakraProvider value={pageSystem}>
        <LedPreview device={device({ port: "p" })} scope={{ port: "p" }} stream={source} />
      </ChakraProvider>,
    );
    await act(async () => undefined);
    expect(subscribe).toHaveBeenCalledWith("p", expect.any(Function));
    handler!("q", JSON.stringify({ method: "event", params: { data: { colors: [{ r: 1, g: 2, b: 3 }], port: "q" }, event: "device-led-update" } }));
    expect(source.lastFrame("p")).toBeUndefined();
    view.unmount();
    // After the preview went, its subscription is gone.
    expect((source as unknown as { subscribers: Map<string, unknown> }).subscribers.has("p")).toBe(false);
  });

  test("draws in a development build too, whose strict mode mounts the preview twice", async () => {
    const frames: FrameRequestCallback[] = [];
    vi.spyOn(window, "requestAnimationFrame").mockImplementation((run) => frames.push(run));
    const draws = vi.spyOn(HTMLCanvasElement.prototype, "getContext");
    render(
      <StrictMode>
        <ChakraProvider value={pageSystem}>
          <LedPreview device={device({ port: "p", outputs: [{ id: "a", leds: 8 }] })} scope={{ port: "p" }} stream={stream()} />
        </ChakraProvider>
      </StrictMode>,
    );
    await act(async () => undefined);
    expect(frames.length).toBeGreaterThan(0);
    for (const run of frames.splice(0)) run(0);
    expect(draws).toHaveBeenCalled();
  });
});
