// The marked cells of the LED matrix editor, in LED order, with their undo history. One store in
// the page, shared by the editor and the Add LEDs dialog.
import { useSyncExternalStore } from "react";
import { cellKey, fillOrderCells, invertCells, MAX_FILL_SIDE, type GridCell } from "./matrixModel";

export const HISTORY_LIMIT = 50;

export interface MatrixState {
  cells: readonly GridCell[];
  maxLeds: number | undefined;
  past: readonly (readonly GridCell[])[];
  future: readonly (readonly GridCell[])[];
}

export type DragMode = "add" | "remove";

export class MatrixStore {
  private state: MatrixState = { cells: [], maxLeds: undefined, past: [], future: [] };
  private readonly listeners = new Set<() => void>();
  private strokeDepth = 0;
  private strokeStart: readonly GridCell[] | null = null;

  getState = (): MatrixState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(next: Partial<MatrixState>): void {
    this.state = { ...this.state, ...next };
    for (const listener of this.listeners) listener();
  }

  private get tracking(): boolean {
    return this.strokeDepth === 0;
  }

  /** Writes the cells, recording the state before as one undo step while the history tracks. */
  private write(cells: readonly GridCell[]): void {
    if (!this.tracking) {
      this.set({ cells });
      return;
    }
    const past = [...this.state.past];
    if (past.length >= HISTORY_LIMIT) past.shift();
    past.push(this.state.cells);
    this.set({ cells, past, future: [] });
  }

  private full(length: number): boolean {
    return this.state.maxLeds !== undefined && length >= this.state.maxLeds;
  }

  hydrate(cells: readonly GridCell[], maxLeds?: number): void {
    this.strokeDepth = 0;
    this.strokeStart = null;
    this.set({ cells: [...cells], maxLeds, past: [], future: [] });
  }

  toggleCell(col: number, row: number): void {
    const key = cellKey({ col, row });
    const { cells } = this.state;
    if (cells.some((cell) => cellKey(cell) === key)) {
      this.write(cells.filter((cell) => cellKey(cell) !== key));
    } else if (!this.full(cells.length)) {
      this.write([...cells, { col, row }]);
    }
  }

  dragToggle(col: number, row: number, mode: DragMode): void {
    const key = cellKey({ col, row });
    const { cells } = this.state;
    const marked = cells.some((cell) => cellKey(cell) === key);
    if (mode === "add" && !marked && !this.full(cells.length)) this.write([...cells, { col, row }]);
    if (mode === "remove" && marked) this.write(cells.filter((cell) => cellKey(cell) !== key));
  }

  clear(): void {
    this.write([]);
  }

  /** Marks the unmarked cells of the box instead; true when the result was cut at the cap. */
  invert(order: string): boolean {
    if (this.state.cells.length === 0) return false;
    const result = invertCells(this.state.cells, order, this.state.maxLeds);
    this.write(result.cells);
    return result.capped;
  }

  autoFill(rows: number, cols: number, order: string): void {
    let cells = fillOrderCells(order, Math.min(rows, MAX_FILL_SIDE), Math.min(cols, MAX_FILL_SIDE));
    if (this.state.maxLeds !== undefined) cells = cells.slice(0, Math.max(0, this.state.maxLeds));
    this.write(cells);
  }

  undo(): void {
    const { past, future, cells } = this.state;
    const previous = past.at(-1);
    if (previous === undefined) return;
    this.set({ cells: previous, past: past.slice(0, -1), future: [cells, ...future] });
  }

  redo(): void {
    const { past, future, cells } = this.state;
    const next = future[0];
    if (next === undefined) return;
    this.set({ cells: next, past: [...past, cells], future: future.slice(1) });
  }

  beginStroke(): void {
    if (this.strokeDepth === 0) this.strokeStart = this.state.cells;
    this.strokeDepth += 1;
  }

  endStroke(): void {
    if (this.strokeDepth === 0) return;
    this.strokeDepth -= 1;
    if (this.strokeDepth > 0) return;
    const start = this.strokeStart;
    this.strokeStart = null;
    if (start !== null && start !== this.state.cells) {
      this.set({ past: [...this.state.past, start], future: [] });
    }
  }
}

export const matrixStore = new MatrixStore();

export function useMatrixState(store: MatrixStore = matrixStore): MatrixState {
  return useSyncExternalStore(store.subscribe, store.getState, store.getState);
}
