// How a device's LEDs are laid out in the preview box: the device's outputs and segments become
// zones in LED order, the zones in the selected scope become blocks packed into rows flush with
// the box's right edge, with the largest LED square (a multiple of 0.5 px, at most 64 px) that fits.
import type { DeviceDto, LayoutTransform, MatrixMap } from "../../api";

export interface PreviewZone {
  id: string;
  outputId: string;
  outputName: string;
  segmentId?: string;
  type: string;
  name: string;
  ledStartIndex: number;
  ledCount: number;
  cols: number;
  rows: number;
  matrixMap?: readonly (number | null)[];
  transform?: LayoutTransform;
  isMatrix: boolean;
}

export interface PreviewBlock {
  zoneIndex: number;
  outputId: string;
  segmentId?: string;
  label: string;
  title: string;
  x: number;
  y: number;
  width: number;
  height: number;
  cols: number;
  rows: number;
  ledStartIndex: number;
  ledCount: number;
  matrixMap?: readonly (number | null)[];
  transform?: LayoutTransform;
  isMatrix: boolean;
}

export interface PreviewLayout {
  width: number;
  height: number;
  size: number;
  gap: number;
  blockGap: number;
  blocks: PreviewBlock[];
}

export interface PreviewScope {
  port: string;
  outputId?: string;
  segmentId?: string;
}

const LED_GAP = 1;
const BLOCK_GAP = 16;
const ROW_GAP = 12;
const MAX_LED_SIZE = 64;
const SEARCH_ROUNDS = 18;

function squareGrid(count: number): { cols: number; rows: number } {
  if (count <= 0) return { cols: 0, rows: 0 };
  const cols = Math.ceil(Math.sqrt(count));
  return { cols, rows: Math.ceil(count / cols) };
}

function usableMatrix(matrix: MatrixMap | undefined): matrix is MatrixMap {
  return matrix !== undefined && matrix !== null && matrix.width > 0 && matrix.height > 0;
}

/** The zones of a device in LED order, and its LED count (at least 1). */
export function previewZones(device: Pick<DeviceDto, "outputs">): { zones: PreviewZone[]; totalLeds: number } {
  const zones: PreviewZone[] = [];
  let index = 0;
  for (const output of device.outputs) {
    const segments = output.segments ?? [];
    if (output.output_type === "Linear" && segments.length > 0) {
      for (const segment of segments) {
        const count = segment.leds_count ?? 0;
        const matrix = segment.matrix;
        const isMatrix =
          (segment.segment_type === "Matrix" || segment.segment_type === "Preset") &&
          usableMatrix(matrix) &&
          Array.isArray(matrix.map) &&
          matrix.map.length === matrix.width * matrix.height;
        const grid = isMatrix ? { cols: matrix.width, rows: matrix.height } : squareGrid(count);
        const zone: PreviewZone = {
          id: segment.id,
          outputId: output.id,
          outputName: output.name,
          segmentId: segment.id,
          type: segment.segment_type,
          name: segment.name,
          ledStartIndex: index,
          ledCount: count,
          ...grid,
          isMatrix,
        };
        if (isMatrix) zone.matrixMap = matrix.map;
        if (segment.transform) zone.transform = segment.transform;
        zones.push(zone);
        index += count;
      }
      continue;
    }
    const count = output.leds_count ?? 0;
    const matrix = output.matrix;
    const isMatrix = output.output_type === "Matrix" && usableMatrix(matrix);
    const grid = isMatrix ? { cols: matrix.width, rows: matrix.height } : squareGrid(count);
    const zone: PreviewZone = {
      id: output.id,
      outputId: output.id,
      outputName: output.name,
      type: output.output_type,
      name: output.name,
      ledStartIndex: index,
      ledCount: count,
      ...grid,
      isMatrix,
    };
    if (isMatrix) zone.matrixMap = Array.isArray(matrix.map) ? matrix.map : [];
    if (output.transform) zone.transform = output.transform;
    zones.push(zone);
    index += count;
  }
  return { zones, totalLeds: Math.max(1, index) };
}

/** The zones the scope shows: one output's, one segment's, or all. */
export function zonesInScope(zones: readonly PreviewZone[], scope: PreviewScope): PreviewZone[] {
  if (scope.outputId === undefined) return [...zones];
  return zones.filter(
    (zone) => zone.outputId === scope.outputId && (scope.segmentId === undefined || zone.segmentId === scope.segmentId),
  );
}

const EMPTY = (width: number, height: number, gap: number, blockGap: number): PreviewLayout => ({
  width,
  height,
  size: 0,
  gap,
  blockGap,
  blocks: [],
});

interface Grid {
  cols: number;
  rows: number;
}

interface PackedRow {
  members: number[];
  width: number;
  height: number;
}

const extent = (size: number, cells: number) => (cells <= 0 ? 0 : size * cells + (cells - 1) * LED_GAP);

function pack(grids: readonly Grid[], size: number, availableWidth: number): { rows: PackedRow[]; height: number } | null {
  const rows: PackedRow[] = [];
  let current: PackedRow | null = null;
  for (let i = 0; i < grids.length; i += 1) {
    const grid = grids[i] as Grid;
    const width = extent(size, grid.cols);
    const height = extent(size, grid.rows);
    if (width > availableWidth) return null;
    if (current !== null && current.width + BLOCK_GAP + width <= availableWidth) {
      current.members.push(i);
      current.width += BLOCK_GAP + width;
      current.height = Math.max(current.height, height);
    } else {
      current = { members: [i], width, height };
      rows.push(current);
    }
  }
  const height = rows.reduce((sum, row) => sum + row.height, 0) + Math.max(0, rows.length - 1) * ROW_GAP;
  return { rows, height };
}

/** The blocks of the zones in scope in a box of `width` × `height` CSS pixels. */
export function previewLayout(
  width: number,
  height: number,
  zones: readonly PreviewZone[],
  scope: PreviewScope,
): PreviewLayout {
  if (width <= 0 || height <= 0 || zones.length === 0) return EMPTY(width, height, 0, 0);
  const extra = zones.length > 1 ? 6 : 0;
  const left = 4 + extra;
  const right = 8 + extra;
  const top = 8 + extra;
  const bottom = 4 + extra;
  const availableWidth = Math.max(0, width - left - right);
  const availableHeight = Math.max(0, height - top - bottom);
  const aspect = availableHeight === 0 ? 1 : availableWidth / availableHeight;

  const reshape = scope.outputId !== undefined || scope.segmentId !== undefined;
  const grids: Grid[] = zones.map((zone) => {
    if (!reshape || zone.isMatrix || zone.ledCount <= 0) return { cols: zone.cols, rows: zone.rows };
    const cols = Math.min(zone.ledCount, Math.max(1, Math.ceil(Math.sqrt(zone.ledCount * Math.max(0.15, aspect)))));
    return { cols, rows: Math.ceil(zone.ledCount / cols) };
  });

  let upper = Math.min(MAX_LED_SIZE, Math.max(1, Math.min(availableWidth, availableHeight)));
  let lower = 0;
  let best: number | null = null;
  for (let round = 0; round < SEARCH_ROUNDS; round += 1) {
    const mid = (lower + upper) / 2;
    const packed = mid > 0 ? pack(grids, mid, availableWidth) : null;
    if (packed !== null && packed.height <= availableHeight) {
      best = mid;
      lower = mid;
    } else {
      upper = mid;
    }
  }
  if (best === null) return EMPTY(width, height, LED_GAP, BLOCK_GAP);
  const size = Math.floor(best * 2) / 2;
  const packed = size > 0 ? pack(grids, size, availableWidth) : null;
  if (packed === null) return EMPTY(width, height, LED_GAP, BLOCK_GAP);

  const blocks: PreviewBlock[] = [];
  let y = top;
  for (const row of packed.rows) {
    let x = width - right - row.width;
    for (const member of row.members) {
      const zone = zones[member] as PreviewZone;
      const grid = grids[member] as Grid;
      const blockWidth = extent(size, grid.cols);
      const block: PreviewBlock = {
        zoneIndex: member,
        outputId: zone.outputId,
        label: zone.segmentId !== undefined ? zone.name : zone.outputName,
        title: zone.segmentId !== undefined ? `${zone.outputName} / ${zone.name}` : zone.outputName,
        x,
        y,
        width: blockWidth,
        height: extent(size, grid.rows),
        cols: grid.cols,
        rows: grid.rows,
        ledStartIndex: zone.ledStartIndex,
        ledCount: zone.ledCount,
        isMatrix: zone.isMatrix,
      };
      if (zone.segmentId !== undefined) block.segmentId = zone.segmentId;
      if (zone.matrixMap !== undefined) block.matrixMap = zone.matrixMap;
      if (zone.transform !== undefined) block.transform = zone.transform;
      blocks.push(block);
      x += blockWidth + BLOCK_GAP;
    }
    y += row.height + ROW_GAP;
  }
  return { width, height, size, gap: LED_GAP, blockGap: BLOCK_GAP, blocks };
}

/** What a cell shows: an LED's index in the frame, or one of these. */
export const CELL_EMPTY = -1;
export const CELL_SKIPPED = -2;

/**
 * The frame index of the LED in a block's cell; `CELL_EMPTY` for a matrix cell without an LED
 * of the zone (no entry, null, negative, or past the zone's LED count) and `CELL_SKIPPED` for the
 * cells after a strip's last LED, which are not drawn at all.
 */
export function cellColorIndex(block: PreviewBlock, row: number, column: number): number {
  const flipH = block.transform?.flip_horizontal === true;
  const flipV = block.transform?.flip_vertical === true;
  if (block.isMatrix) {
    const c = Math.min(Math.max(column, 0), block.cols - 1);
    const r = Math.min(Math.max(row, 0), block.rows - 1);
    const mc = flipH ? block.cols - 1 - c : c;
    const mr = flipV ? block.rows - 1 - r : r;
    const entry = block.matrixMap?.[mr * block.cols + mc];
    if (typeof entry !== "number" || entry < 0 || entry >= block.ledCount) return CELL_EMPTY;
    return block.ledStartIndex + entry;
  }
  const i = row * block.cols + column;
  if (i >= block.ledCount) return CELL_SKIPPED;
  const led = Math.min(Math.max(i, 0), block.ledCount - 1);
  return block.ledStartIndex + (flipH ? block.ledCount - 1 - led : led);
}
