import { describe, expect, test } from "vitest";
import type { DeviceDto, SegmentDto } from "../../api";
import { device, segment } from "../../test/devices";
import { drawPreview, FALLBACK_FILLS, type PreviewCanvas } from "./drawPreview";
import { CELL_EMPTY, cellColorIndex, previewLayout, previewZones, zonesInScope, type PreviewScope } from "./previewLayout";

const layoutOf = (dev: DeviceDto, scope: PreviewScope, width = 400, height = 80) =>
  previewLayout(width, height, zonesInScope(previewZones(dev).zones, scope), scope);

const pick = (block: { x: number; y: number; width: number; height: number; cols: number; rows: number }) => ({
  x: block.x,
  y: block.y,
  width: block.width,
  height: block.height,
  cols: block.cols,
  rows: block.rows,
});

describe("preview layout", () => {
  test("one strip of 30 LEDs fills the box flush right", () => {
    const layout = layoutOf(device({ port: "p", outputs: [{ id: "a", leds: 30 }] }), { port: "p" });
    expect(layout.size).toBe(12.5);
    expect(layout.blocks.map(pick)).toEqual([{ x: 312, y: 8, width: 80, height: 66.5, cols: 6, rows: 5 }]);
  });

  test("two strips side by side, and the first alone reshaped to the box", () => {
    const dev = device({ port: "p", outputs: [{ id: "a", leds: 30 }, { id: "b", leds: 30 }] });
    const both = layoutOf(dev, { port: "p" });
    expect(both.size).toBe(10);
    expect(both.blocks.map(pick)).toEqual([
      { x: 240, y: 14, width: 65, height: 54, cols: 6, rows: 5 },
      { x: 321, y: 14, width: 65, height: 54, cols: 6, rows: 5 },
    ]);
    const first = layoutOf(dev, { port: "p", outputId: "a" });
    expect(first.size).toBe(22);
    expect(first.blocks.map(pick)).toEqual([{ x: 71, y: 8, width: 321, height: 68, cols: 14, rows: 3 }]);
  });

  test("an unmeasured box, a box too small and a scope without zones give no blocks", () => {
    const dev = device({ port: "p", outputs: [{ id: "a", leds: 30 }] });
    expect(layoutOf(dev, { port: "p" }, 0, 0).blocks).toEqual([]);
    expect(layoutOf(device({ port: "p", outputs: [{ id: "a", leds: 900 }] }), { port: "p" }, 30, 14).blocks).toEqual([]);
    const matrix = device({ port: "p", outputs: [{ id: "m", type: "Matrix", leds: 4 }] });
    matrix.outputs[0]!.matrix = { width: 2, height: 2, map: [0, 1, 2, 3] };
    expect(layoutOf(matrix, { port: "p", outputId: "m", segmentId: "s" }).blocks).toEqual([]);
  });

  test("segments give zones with running LED indices, labels and titles", () => {
    const grid: SegmentDto = { ...segment({ id: "grid", type: "Matrix", leds: 11 }), name: "Grid" };
    grid.matrix = { width: 4, height: 3, map: [0, 1, 2, 3, 4, 5, null as unknown as number, 6, 7, 8, 9, 10] };
    const dev = device({ port: "p", outputs: [{ id: "o", segments: [{ id: "s1", leds: 5 }] }] });
    dev.outputs[0]!.segments.push(grid);
    dev.outputs[0]!.leds_count = 16;
    const { zones, totalLeds } = previewZones(dev);
    expect(totalLeds).toBe(16);
    expect(zones.map((zone) => [zone.id, zone.ledStartIndex, zone.isMatrix, zone.cols, zone.rows])).toEqual([
      ["s1", 0, false, 3, 2],
      ["grid", 5, true, 4, 3],
    ]);
    const layout = layoutOf(dev, { port: "p" });
    expect(layout.blocks.map((block) => [block.label, block.title])).toEqual([
      ["Segment s1", "Output o / Segment s1"],
      ["Grid", "Output o / Grid"],
    ]);
    expect(cellColorIndex(layout.blocks[1]!, 1, 2)).toBe(CELL_EMPTY);
    expect(cellColorIndex(layout.blocks[1]!, 1, 3)).toBe(5 + 6);
  });
});

describe("cells", () => {
  const stripBlock = (flipH: boolean, flipV: boolean) => {
    const dev = device({ port: "p", outputs: [{ id: "a", leds: 4 }] });
    dev.outputs[0]!.transform = { flip_horizontal: flipH, flip_vertical: flipV };
    return layoutOf(dev, { port: "p" }).blocks[0]!;
  };
  const matrixBlock = (map: number[], flipH = false, flipV = false, leds = 4) => {
    const dev = device({ port: "p", outputs: [{ id: "m", type: "Matrix", leds }] });
    dev.outputs[0]!.matrix = { width: 2, height: 2, map };
    dev.outputs[0]!.transform = { flip_horizontal: flipH, flip_vertical: flipV };
    return layoutOf(dev, { port: "p" }).blocks[0]!;
  };
  const cells = (block: ReturnType<typeof stripBlock>) => [0, 1].flatMap((r) => [0, 1].map((c) => cellColorIndex(block, r, c)));

  test.each([
    ["strip", () => stripBlock(false, false), [0, 1, 2, 3]],
    ["strip flipped horizontally", () => stripBlock(true, false), [3, 2, 1, 0]],
    ["strip flipped vertically (no change)", () => stripBlock(false, true), [0, 1, 2, 3]],
    ["matrix", () => matrixBlock([0, 1, 2, 3]), [0, 1, 2, 3]],
    ["matrix flipped both ways", () => matrixBlock([0, 1, 2, 3], true, true), [3, 2, 1, 0]],
    ["matrix with a short map", () => matrixBlock([0, 1]), [0, 1, CELL_EMPTY, CELL_EMPTY]],
    ["matrix entries past the LED count", () => matrixBlock([0, 1, 2, 7], false, false, 3), [0, 1, 2, CELL_EMPTY]],
  ])("%s", (_name, block, want) => {
    expect(cells(block())).toEqual(want);
  });
});

class RecordingContext {
  fills: string[] = [];
  rects: [string, number, number, number, number][] = [];
  images: [string, unknown][] = [];
  clears = 0;
  fillStyle = "";
  globalCompositeOperation = "source-over";
  private saved: string[] = [];
  setTransform() {}
  save() {
    this.saved.push(this.globalCompositeOperation);
  }
  restore() {
    this.globalCompositeOperation = this.saved.pop() ?? "source-over";
  }
  fillRect(x: number, y: number, width: number, height: number) {
    this.rects.push([this.fillStyle, x, y, width, height]);
  }
  drawImage(image: unknown) {
    this.images.push([this.globalCompositeOperation, image]);
  }
  clearRect() {
    this.clears += 1;
  }
  beginPath() {}
  moveTo() {}
  lineTo() {}
  quadraticCurveTo() {}
  closePath() {}
  fill() {
    this.fills.push(this.fillStyle);
  }
}

function recordingCanvas() {
  const ctx = new RecordingContext();
  const canvas: PreviewCanvas = {
    width: 0,
    height: 0,
    style: { width: "", height: "" },
    getContext: () => ctx as unknown as CanvasRenderingContext2D,
  };
  return { canvas, ctx };
}

describe("drawing", () => {
  const dev = device({ port: "p", outputs: [{ id: "a", leds: 4 }] });
  const layout = layoutOf(dev, { port: "p" });

  test("placeholder, a short frame (missing LEDs black) and the device pixel ratio", () => {
    const { canvas, ctx } = recordingCanvas();
    drawPreview(canvas, layout, null, FALLBACK_FILLS, 2);
    expect(ctx.fills).toEqual(Array(4).fill(FALLBACK_FILLS.defaultFill));
    expect([canvas.width, canvas.height, canvas.style.width]).toEqual([800, 160, "400px"]);
    ctx.fills = [];
    drawPreview(canvas, layout, [{ r: 255, g: 0, b: 16 }, { r: 1, g: 2, b: 3 }], FALLBACK_FILLS, 1);
    expect(ctx.fills).toEqual(["#ff0010", "#010203", "#000000", "#000000"]);
  });

  test("with a mask canvas the cells are filled as rectangles into the gaps and cut out by the rounded squares, drawn once per layout", () => {
    const { canvas, ctx } = recordingCanvas();
    const masks: { canvas: PreviewCanvas; ctx: RecordingContext }[] = [];
    const makeMask = (width: number, height: number) => {
      const made = recordingCanvas();
      made.canvas.width = width;
      made.canvas.height = height;
      masks.push(made);
      return made.canvas as PreviewCanvas & CanvasImageSource;
    };
    const red = { r: 255, g: 0, b: 0 };
    drawPreview(canvas, layout, [red, { r: 0, g: 0, b: 255 }], FALLBACK_FILLS, 2, makeMask);
    drawPreview(canvas, layout, [red, red, red, red], FALLBACK_FILLS, 2, makeMask);
    expect(masks).toHaveLength(1);
    expect([masks[0]!.canvas.width, masks[0]!.canvas.height]).toEqual([canvas.width, canvas.height]);
    expect(masks[0]!.ctx.fills).toEqual(Array(4).fill("#000000"));
    expect(ctx.fills).toEqual([]);
    const step = layout.size + layout.gap;
    const first = layout.blocks[0]!;
    expect(ctx.rects.slice(0, 4).map((rect) => rect[0])).toEqual(["#ff0000", "#0000ff", "#000000", "#000000"]);
    expect(ctx.rects.slice(0, 2)).toEqual(
      ["#ff0000", "#0000ff"].map((fill, i) => [fill, first.x + i * step - layout.gap / 2, first.y - layout.gap / 2, step, step]),
    );
    expect(ctx.images).toEqual([
      ["destination-in", masks[0]!.canvas],
      ["destination-in", masks[0]!.canvas],
    ]);
    expect(ctx.globalCompositeOperation).toBe("source-over");
    // Another layout or pixel ratio gets a mask of its own.
    drawPreview(canvas, layout, null, FALLBACK_FILLS, 1, makeMask);
    expect(masks).toHaveLength(2);
    expect(ctx.rects.slice(8).map((rect) => rect[0])).toEqual(Array(4).fill(FALLBACK_FILLS.defaultFill));
  });

  test("a layout without blocks clears what was drawn before", () => {
    const { canvas, ctx } = recordingCanvas();
    drawPreview(canvas, layout, null, FALLBACK_FILLS, 1);
    const empty = previewLayout(400, 80, [], { port: "p", outputId: "x" });
    drawPreview(canvas, empty, null, FALLBACK_FILLS, 1);
    expect(ctx.clears).toBe(2);
    expect(ctx.fills).toHaveLength(4);
  });
});
