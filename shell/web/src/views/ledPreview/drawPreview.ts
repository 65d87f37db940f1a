// Paints a preview layout onto a canvas: one rounded square per LED cell.
import type { Color } from "../../api";
import { CELL_EMPTY, CELL_SKIPPED, cellColorIndex, type PreviewLayout } from "./previewLayout";

export interface PreviewFills {
  defaultFill: string;
  emptyFill: string;
}

export const FALLBACK_FILLS: PreviewFills = {
  defaultFill: "rgba(128, 128, 128, 0.2)",
  emptyFill: "rgba(255, 255, 255, 0.06)",
};

/** The fills from the style variables of the element that holds the canvas. */
export function readFills(element: Element): PreviewFills {
  const style = getComputedStyle(element);
  const read = (name: string, fallback: string) => style.getPropertyValue(name).trim() || fallback;
  return {
    defaultFill: read("--led-preview-default-fill", FALLBACK_FILLS.defaultFill),
    emptyFill: read("--led-preview-empty-fill", FALLBACK_FILLS.emptyFill),
  };
}

const HEX = Array.from({ length: 256 }, (_, value) => value.toString(16).padStart(2, "0"));
const channel = (value: unknown) => HEX[Math.min(255, Math.max(0, Math.round(Number(value) || 0)))] as string;

/** The canvas fill of one frame colour; black for a missing one. */
export function colorFill(color: Color | undefined): string {
  if (color === undefined || color === null) return "#000000";
  return `#${channel(color.r)}${channel(color.g)}${channel(color.b)}`;
}

export interface PreviewCanvas {
  width: number;
  height: number;
  style: { width: string; height: string };
  getContext(kind: "2d"): CanvasRenderingContext2D | null;
}

/** A canvas off the page, of the backing size; null where none can be made. */
export type MaskCanvasFactory = (width: number, height: number) => (CanvasImageSource & PreviewCanvas) | null;

function pageMaskCanvas(width: number, height: number): (CanvasImageSource & PreviewCanvas) | null {
  if (typeof document === "undefined") return null;
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  return canvas;
}

interface Mask {
  layout: PreviewLayout;
  pixelRatio: number;
  image: CanvasImageSource;
}

// The rounded squares of a canvas's layout, opaque, drawn once per layout and pixel ratio.
const masks = new WeakMap<PreviewCanvas, Mask | null>();

function roundedSquare(ctx: CanvasRenderingContext2D, x: number, y: number, size: number, radius: number): void {
  ctx.moveTo(x + radius, y);
  ctx.lineTo(x + size - radius, y);
  ctx.quadraticCurveTo(x + size, y, x + size, y + radius);
  ctx.lineTo(x + size, y + size - radius);
  ctx.quadraticCurveTo(x + size, y + size, x + size - radius, y + size);
  ctx.lineTo(x + radius, y + size);
  ctx.quadraticCurveTo(x, y + size, x, y + size - radius);
  ctx.lineTo(x, y + radius);
  ctx.quadraticCurveTo(x, y, x + radius, y);
  ctx.closePath();
}

function forEachCell(
  layout: PreviewLayout,
  visit: (x: number, y: number, index: number) => void,
): void {
  const step = layout.size + layout.gap;
  for (const block of layout.blocks) {
    for (let row = 0; row < block.rows; row += 1) {
      for (let column = 0; column < block.cols; column += 1) {
        const index = cellColorIndex(block, row, column);
        if (index !== CELL_SKIPPED) visit(block.x + column * step, block.y + row * step, index);
      }
    }
  }
}

function maskOf(
  canvas: PreviewCanvas,
  layout: PreviewLayout,
  pixelRatio: number,
  makeCanvas: MaskCanvasFactory,
): CanvasImageSource | null {
  const known = masks.get(canvas);
  if (known === null) return null;
  if (known !== undefined && known.layout === layout && known.pixelRatio === pixelRatio) return known.image;
  const image = makeCanvas(canvas.width, canvas.height);
  const ctx = image?.getContext("2d") ?? null;
  if (image === null || ctx === null) {
    masks.set(canvas, null);
    return null;
  }
  ctx.setTransform(pixelRatio, 0, 0, pixelRatio, 0, 0);
  ctx.fillStyle = "#000000";
  const size = layout.size;
  const radius = Math.min(2, size / 2);
  forEachCell(layout, (x, y) => {
    ctx.beginPath();
    roundedSquare(ctx, x, y, size, radius);
    ctx.fill();
  });
  masks.set(canvas, { layout, pixelRatio, image });
  return image;
}

/**
 * Draws the layout with the frame's colours, or every LED in the default fill while `colors` is
 * null (no frame yet). A layout without blocks leaves an empty canvas. Each LED's cell is filled
 * as a rectangle that reaches half-way into the gaps, and the layout's rounded squares, drawn once
 * on a canvas of their own, then cut the LEDs out: a thousand rectangles cost far less than a
 * thousand curved paths. Without such a canvas every LED is filled as its rounded square.
 */
export function drawPreview(
  canvas: PreviewCanvas,
  layout: PreviewLayout,
  colors: readonly Color[] | null,
  fills: PreviewFills,
  pixelRatio: number,
  makeCanvas: MaskCanvasFactory = pageMaskCanvas,
): void {
  const ctx = canvas.getContext("2d");
  if (!ctx) return;
  const backingWidth = Math.max(0, Math.round(layout.width * pixelRatio));
  const backingHeight = Math.max(0, Math.round(layout.height * pixelRatio));
  if (canvas.width !== backingWidth) canvas.width = backingWidth;
  if (canvas.height !== backingHeight) canvas.height = backingHeight;
  const cssWidth = `${layout.width}px`;
  const cssHeight = `${layout.height}px`;
  if (canvas.style.width !== cssWidth) canvas.style.width = cssWidth;
  if (canvas.style.height !== cssHeight) canvas.style.height = cssHeight;
  ctx.setTransform(pixelRatio, 0, 0, pixelRatio, 0, 0);
  ctx.clearRect(0, 0, layout.width, layout.height);
  if (layout.size <= 0 || layout.blocks.length === 0) return;

  const size = layout.size;
  const radius = Math.min(2, size / 2);
  const placeholder = colors === null || colors.length === 0;
  const fillOf = (index: number) => {
    if (index === CELL_EMPTY) return fills.emptyFill;
    if (placeholder) return fills.defaultFill;
    return colorFill((colors as readonly Color[])[index]);
  };
  const mask = maskOf(canvas, layout, pixelRatio, makeCanvas);
  if (mask === null) {
    forEachCell(layout, (x, y, index) => {
      ctx.fillStyle = fillOf(index);
      ctx.beginPath();
      roundedSquare(ctx, x, y, size, radius);
      ctx.fill();
    });
    return;
  }
  const half = layout.gap / 2;
  let current = "";
  forEachCell(layout, (x, y, index) => {
    const fill = fillOf(index);
    if (fill !== current) {
      ctx.fillStyle = fill;
      current = fill;
    }
    ctx.fillRect(x - half, y - half, size + layout.gap, size + layout.gap);
  });
  ctx.save();
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.globalCompositeOperation = "destination-in";
  ctx.drawImage(mask, 0, 0);
  ctx.restore();
}
