import { describe, expect, test } from "vitest";
import {
  cellsFromIndices,
  fillOrderCells,
  fitBackingStore,
  fitView,
  gridSizeFor,
  hitTest,
  invertCells,
  normalizeCells,
  zoomAt,
  type GridCell,
} from "./matrixModel";
import { HISTORY_LIMIT, MatrixStore } from "./matrixStore";

const keys = (cells: readonly GridCell[]) => cells.map((cell) => `${cell.col},${cell.row}`);

describe("cells and their forms", () => {
  test("the normalised form cuts the cells to their box; the reverse gives the cells back", () => {
    expect(normalizeCells([{ col: 5, row: 5 }, { col: 6, row: 5 }, { col: 5, row: 6 }])).toEqual({ indices: [0, 1, 2], cols: 2, rows: 2 });
    expect(normalizeCells([])).toEqual({ indices: [], cols: 0, rows: 0 });
    expect(keys(cellsFromIndices([0, 1, 2], 2))).toEqual(["0,0", "1,0", "0,1"]);
    expect(cellsFromIndices([0, 1], 0)).toEqual([]);
  });

  test.each([
    ["row-major", ["0,0", "1,0", "0,1", "1,1"]],
    ["serpentine-rows", ["0,0", "1,0", "1,1", "0,1"]],
    ["col-major", ["0,0", "0,1", "1,0", "1,1"]],
    ["serpentine-cols", ["0,0", "0,1", "1,1", "1,0"]],
    ["diagonal", []],
  ])("fill order %s of a 2 x 2 rectangle", (order, want) => {
    expect(keys(fillOrderCells(order, 2, 2))).toEqual(want);
  });

  test.each([
    [64, 8, 8],
    [30, 5, 6],
    [7, 7, 1],
    [131, 131, 1],
    [0, 1, 1],
  ])("grid size for %i LEDs is %i rows of %i", (n, rows, cols) => {
    expect(gridSizeFor(n)).toEqual({ rows, cols });
  });

  test("invert marks the box's other cells; it stops at the limit, and without one at 4,096 cells", () => {
    expect(keys(invertCells([{ col: 0, row: 0 }, { col: 2, row: 1 }], "row-major").cells)).toEqual(["1,0", "2,0", "0,1", "1,1"]);
    expect(invertCells([{ col: 0, row: 0 }, { col: 2, row: 1 }], "row-major", 3).cells).toHaveLength(3);
    const far = invertCells([{ col: 0, row: 0 }, { col: 1_000_000, row: 1_000_000 }], "row-major");
    expect(far.cells).toHaveLength(4096);
    expect(far.capped).toBe(true);
    const limited = invertCells([{ col: 0, row: 0 }, { col: 1_000_000, row: 1_000_000 }], "row-major", 10);
    expect([limited.cells.length, limited.capped]).toEqual([10, false]);
  });
});

describe("canvas geometry", () => {
  const view = { scale: 10, offsetX: 5, offsetY: 5 };

  test("a point hits the cell under it, a gap hits none", () => {
    expect(hitTest(view, 5 + 2, 5 + 2)).toEqual({ col: 0, row: 0 });
    expect(hitTest(view, 5 + 10.5, 5 + 2)).toBeNull();
    expect(hitTest(view, 5 + 11, 5 - 1)).toEqual({ col: 1, row: -1 });
  });

  test("zoom keeps the world point under the pointer and the scale within 8..60", () => {
    const zoomed = zoomAt(view, 100, 50, -1, true);
    expect(zoomed.scale).toBeCloseTo(12.5);
    expect((100 - zoomed.offsetX) / zoomed.scale).toBeCloseTo((100 - view.offsetX) / view.scale);
    expect(zoomAt({ ...view, scale: 59 }, 0, 0, -1, true).scale).toBe(60);
    expect(zoomAt({ ...view, scale: 8.2 }, 0, 0, 1, false).scale).toBe(8);
  });

  test("fit without cells centres 10 x 10 pitches from (-2, -2)", () => {
    const fitted = fitView([], 400, 300);
    const box = 10 * 1.08;
    expect(fitted.scale).toBeCloseTo(300 / box);
    expect(fitted.offsetX + -2 * 1.08 * fitted.scale).toBeCloseTo((400 - box * fitted.scale) / 2);
    expect(fitted.offsetY + -2 * 1.08 * fitted.scale).toBeCloseTo(0);
  });
});

describe("the matrix store", () => {
  test("one stroke is one undo step; redo restores it; a new stroke after undo empties redo", () => {
    const store = new MatrixStore();
    store.hydrate([]);
    store.beginStroke();
    store.toggleCell(0, 0);
    store.dragToggle(1, 0, "add");
    store.dragToggle(2, 0, "add");
    store.endStroke();
    expect(store.getState().past).toHaveLength(1);
    store.undo();
    expect(store.getState().cells).toEqual([]);
    store.redo();
    expect(keys(store.getState().cells)).toEqual(["0,0", "1,0", "2,0"]);
    store.undo();
    store.beginStroke();
    store.toggleCell(5, 5);
    store.endStroke();
    expect(store.getState().future).toEqual([]);
    store.beginStroke();
    store.endStroke();
    expect(store.getState().past).toHaveLength(1);
  });

  test("a remove stroke only unmarks; unmarking LED 3 of 5 renumbers the rest; the limit stops adding", () => {
    const store = new MatrixStore();
    store.hydrate([0, 1, 2, 3, 4].map((col) => ({ col, row: 0 })), 5);
    store.toggleCell(2, 0);
    expect(keys(store.getState().cells)).toEqual(["0,0", "1,0", "3,0", "4,0"]);
    store.beginStroke();
    store.dragToggle(0, 0, "remove");
    store.dragToggle(7, 7, "remove");
    store.endStroke();
    expect(keys(store.getState().cells)).toEqual(["1,0", "3,0", "4,0"]);
    store.toggleCell(8, 0);
    store.toggleCell(9, 0);
    store.toggleCell(10, 0);
    expect(store.getState().cells).toHaveLength(5);
  });

  test("auto fill: serpentine rows of 3 x 4, cut to the limit, and no more than 64 a side", () => {
    const store = new MatrixStore();
    store.hydrate([]);
    store.autoFill(3, 4, "serpentine-rows");
    expect(keys(store.getState().cells)).toEqual(["0,0", "1,0", "2,0", "3,0", "3,1", "2,1", "1,1", "0,1", "0,2", "1,2", "2,2", "3,2"]);
    store.hydrate([], 10);
    store.autoFill(3, 4, "serpentine-rows");
    expect(store.getState().cells).toHaveLength(10);
    expect(store.getState().past).toHaveLength(1);
    store.hydrate([]);
    store.autoFill(70, 1, "row-major");
    expect(store.getState().cells).toHaveLength(64);
  });

  test(`the history keeps ${HISTORY_LIMIT} steps`, () => {
    const store = new MatrixStore();
    store.hydrate([]);
    for (let col = 0; col < HISTORY_LIMIT + 5; col += 1) store.toggleCell(col, 0);
    expect(store.getState().past).toHaveLength(HISTORY_LIMIT);
    expect(store.getState().past[0]).toHaveLength(5);
  });
});

describe("the preset request", () => {
  test("the default display name needs a product name and LEDs; blank optional fields are left out", async () => {
    const { defaultDisplayName, presetRequest } = await import("./SaveLayoutPresetDialog");
    expect(defaultDisplayName("  Fan X ", 16)).toBe("Fan X - 16 LED");
    expect(defaultDisplayName("  ", 16)).toBeUndefined();
    expect(defaultDisplayName("Fan X", 0)).toBeUndefined();
    const draft = { indices: [0, 1, 2], width: 2, height: 2 };
    expect(presetRequest({ productName: " Fan X ", brand: " Acme ", displayName: "  ", deviceType: " Fan ", imageUrl: "" }, draft)).toEqual({
      productName: "Fan X",
      brand: "Acme",
      deviceType: "Fan",
      width: 2,
      height: 2,
      indices: [0, 1, 2],
    });
  });
});

test("the canvas's backing store is set only when its size changes: a hover redraw allocates nothing", () => {
  const sets: string[] = [];
  let width = 300;
  let height = 150;
  const canvas = {
    get width() {
      return width;
    },
    set width(value: number) {
      sets.push(`width ${value}`);
      width = value;
    },
    get height() {
      return height;
    },
    set height(value: number) {
      sets.push(`height ${value}`);
      height = value;
    },
  };
  fitBackingStore(canvas, { width: 400, height: 200 }, 2);
  fitBackingStore(canvas, { width: 400, height: 200 }, 2);
  fitBackingStore(canvas, { width: 400.4, height: 250 }, 2);
  expect(sets).toEqual(["width 800", "height 400", "height 500"]);
});
