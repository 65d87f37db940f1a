// The grid of the LED matrix editor: cells, their bounds and normalised form, the fill orders of
// the auto-fill form, and the geometry of the canvas (hit test, zoom, fit).

export interface GridCell {
  col: number;
  row: number;
}

export const cellKey = (cell: GridCell): string => `${cell.col},${cell.row}`;

export interface Bounds {
  minCol: number;
  minRow: number;
  maxCol: number;
  maxRow: number;
  cols: number;
  rows: number;
}

export function cellBounds(cells: readonly GridCell[]): Bounds {
  if (cells.length === 0) return { minCol: 0, minRow: 0, maxCol: 0, maxRow: 0, cols: 0, rows: 0 };
  let minCol = Infinity;
  let minRow = Infinity;
  let maxCol = -Infinity;
  let maxRow = -Infinity;
  for (const { col, row } of cells) {
    minCol = Math.min(minCol, col);
    minRow = Math.min(minRow, row);
    maxCol = Math.max(maxCol, col);
    maxRow = Math.max(maxRow, row);
  }
  return { minCol, minRow, maxCol, maxRow, cols: maxCol - minCol + 1, rows: maxRow - minRow + 1 };
}

export interface NormalizedCells {
  indices: number[];
  cols: number;
  rows: number;
}

export function normalizeCells(cells: readonly GridCell[]): NormalizedCells {
  const { minCol, minRow, cols, rows } = cellBounds(cells);
  return { indices: cells.map((cell) => (cell.row - minRow) * cols + (cell.col - minCol)), cols, rows };
}

export function cellsFromIndices(indices: readonly number[], cols: number): GridCell[] {
  if (!(cols > 0)) return [];
  return indices.map((index) => ({ col: index % cols, row: Math.floor(index / cols) }));
}

export type FillOrder = "row-major" | "serpentine-rows" | "col-major" | "serpentine-cols";

export const FILL_ORDERS: readonly FillOrder[] = ["row-major", "serpentine-rows", "col-major", "serpentine-cols"];

export const FILL_ORDER_LABELS = {
  "row-major": "matrix.rowMajor",
  "serpentine-rows": "matrix.serpentineRows",
  "col-major": "matrix.colMajor",
  "serpentine-cols": "matrix.serpentineCols",
} as const;

/**
 * The cells of a rows x cols rectangle at (`left`, `top`) in the fill order, lazily, so that a
 * caller can stop early. An unknown order gives no cells.
 */
export function* fillCells(order: string, rows: number, cols: number, left = 0, top = 0): Generator<GridCell> {
  const at = (col: number, row: number) => ({ col: left + col, row: top + row });
  switch (order) {
    case "row-major":
    case "serpentine-rows":
      for (let row = 0; row < rows; row += 1)
        for (let step = 0; step < cols; step += 1)
          yield at(order === "serpentine-rows" && row % 2 === 1 ? cols - 1 - step : step, row);
      return;
    case "col-major":
    case "serpentine-cols":
      for (let col = 0; col < cols; col += 1)
        for (let step = 0; step < rows; step += 1)
          yield at(col, order === "serpentine-cols" && col % 2 === 1 ? rows - 1 - step : step);
      return;
    default:
      return;
  }
}

export function fillOrderCells(order: string, rows: number, cols: number): GridCell[] {
  return [...fillCells(order, rows, cols)];
}

export const MAX_FILL_SIDE = 64;
export const MAX_FILL_CELLS = MAX_FILL_SIDE * MAX_FILL_SIDE;

/** The starting rows and columns of the auto-fill form for `n` LEDs. */
export function gridSizeFor(n: number): { rows: number; cols: number } {
  if (n <= 0) return { rows: 1, cols: 1 };
  const c = Math.ceil(Math.sqrt(n));
  let d = c;
  while (d > 1 && n % d !== 0) d -= 1;
  return { rows: n / d, cols: d };
}

export const clampSide = (value: number) => Math.min(MAX_FILL_SIDE, Math.max(1, Math.floor(value)));

export interface InvertResult {
  cells: GridCell[];
  /** The result was cut at the cap for a box of unmarked cells without a limit. */
  capped: boolean;
}

/**
 * The unmarked cells of the bounding box in the fill order. The walk stops once `maxLeds`
 * cells are collected; without a limit it stops at `MAX_FILL_CELLS`.
 */
export function invertCells(cells: readonly GridCell[], order: string, maxLeds?: number): InvertResult {
  if (cells.length === 0) return { cells: [], capped: false };
  const box = cellBounds(cells);
  const marked = new Set(cells.map(cellKey));
  const limit = maxLeds ?? MAX_FILL_CELLS;
  const out: GridCell[] = [];
  if (limit <= 0) return { cells: out, capped: false };
  for (const cell of fillCells(order, box.rows, box.cols, box.minCol, box.minRow)) {
    if (marked.has(cellKey(cell))) continue;
    if (out.length === limit) return { cells: out, capped: maxLeds === undefined };
    out.push(cell);
  }
  return { cells: out, capped: false };
}

// ---- Canvas geometry (world units: a cell is 1 wide, the pitch is 1.08) ----

export const CELL_SIZE = 1;
export const CELL_PITCH = 1.08;
export const CELL_RADIUS = 0.12;
export const MIN_SCALE = 8;
export const MAX_SCALE = 60;

export interface View {
  scale: number;
  offsetX: number;
  offsetY: number;
}

export const clampScale = (scale: number) => Math.min(MAX_SCALE, Math.max(MIN_SCALE, scale));

/** The cell under a point given relative to the canvas, or null in a gap. */
export function hitTest(view: View, x: number, y: number): GridCell | null {
  const wx = (x - view.offsetX) / view.scale;
  const wy = (y - view.offsetY) / view.scale;
  const col = Math.floor(wx / CELL_PITCH);
  const row = Math.floor(wy / CELL_PITCH);
  if (wx > col * CELL_PITCH + CELL_SIZE || wy > row * CELL_PITCH + CELL_SIZE) return null;
  return { col, row };
}

/** The view after a wheel step at (x, y): the world point under the pointer stays there. */
export function zoomAt(view: View, x: number, y: number, deltaY: number, ctrl: boolean): View {
  const factor = ctrl ? 1.25 : 1.06;
  const scale = clampScale(deltaY < 0 ? view.scale * factor : view.scale / factor);
  const wx = (x - view.offsetX) / view.scale;
  const wy = (y - view.offsetY) / view.scale;
  return { scale, offsetX: x - wx * scale, offsetY: y - wy * scale };
}

/** The view that centres the cells' box (widened by 2 cells) or, without cells, 10 x 10 pitches at (-2, -2). */
export function fitView(cells: readonly GridCell[], width: number, height: number): View {
  let left: number;
  let top: number;
  let boxWidth: number;
  let boxHeight: number;
  if (cells.length === 0) {
    left = -2 * CELL_PITCH;
    top = -2 * CELL_PITCH;
    boxWidth = 10 * CELL_PITCH;
    boxHeight = 10 * CELL_PITCH;
  } else {
    const box = cellBounds(cells);
    left = (box.minCol - 2) * CELL_PITCH;
    top = (box.minRow - 2) * CELL_PITCH;
    boxWidth = (box.cols + 4) * CELL_PITCH;
    boxHeight = (box.rows + 4) * CELL_PITCH;
  }
  const scale = clampScale(Math.min(width / boxWidth, height / boxHeight));
  return {
    scale,
    offsetX: (width - boxWidth * scale) / 2 - left * scale,
    offsetY: (height - boxHeight * scale) / 2 - top * scale,
  };
}

/** The columns and rows of the empty grid to draw: the visible ones and one more on each side. */
export function visibleRange(view: View, width: number, height: number) {
  const left = -view.offsetX / view.scale;
  const top = -view.offsetY / view.scale;
  const right = left + width / view.scale;
  const bottom = top + height / view.scale;
  return {
    fromCol: Math.floor(left / CELL_PITCH) - 1,
    toCol: Math.ceil(right / CELL_PITCH) + 1,
    fromRow: Math.floor(top / CELL_PITCH) - 1,
    toRow: Math.ceil(bottom / CELL_PITCH) + 1,
  };
}

/**
 * Gives the canvas the backing store of its CSS size at the pixel ratio, touching it only when
 * that size changes (setting a canvas's width or height allocates and clears its store).
 */
export function fitBackingStore(
  canvas: { width: number; height: number },
  size: { width: number; height: number },
  ratio: number,
): void {
  const width = Math.max(1, Math.floor(size.width * ratio));
  const height = Math.max(1, Math.floor(size.height * ratio));
  if (canvas.width !== width) canvas.width = width;
  if (canvas.height !== height) canvas.height = height;
}
