import { Popover, Portal } from "@chakra-ui/react";
import { Locate, Redo2, Undo2 } from "lucide-react";
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type MouseEvent, type WheelEvent } from "react";
import { useI18n } from "../../api";
import { Button, LabeledSelect } from "../../controls";
import { showNotice } from "../notices";
import {
  CELL_PITCH,
  CELL_RADIUS,
  CELL_SIZE,
  cellBounds,
  cellKey,
  clampSide,
  FILL_ORDER_LABELS,
  FILL_ORDERS,
  fitBackingStore,
  fitView,
  gridSizeFor,
  hitTest,
  MAX_FILL_CELLS,
  visibleRange,
  zoomAt,
  type FillOrder,
  type GridCell,
  type View,
} from "./matrixModel";
import { matrixStore, useMatrixState, type DragMode } from "./matrixStore";

const FALLBACK_SIZE = { width: 400, height: 300 };

interface Palette {
  empty: string;
  marked: string;
  number: string;
  hover: string;
}

function readPalette(): Palette {
  const style = getComputedStyle(document.documentElement);
  const read = (name: string, fallback: string) => style.getPropertyValue(name).trim() || fallback;
  return {
    empty: read("--led-preview-empty-fill", "rgba(128,128,128,0.2)"),
    marked: read("--accent-color", "#0067c0"),
    number: read("--accent-text", "#ffffff"),
    hover: read("--led-preview-hover-bg", "rgba(255,255,255,0.55)"),
  };
}

/**
 * The palette, read when the editor appears and whenever the root's class or the system's colour
 * scheme (which the style variables follow) changes.
 */
function usePalette(): Palette {
  const [palette, setPalette] = useState(readPalette);
  useEffect(() => {
    const reread = () => setPalette(readPalette());
    const observer = new MutationObserver(reread);
    observer.observe(document.documentElement, { attributes: true, attributeFilter: ["class"] });
    const scheme = typeof window.matchMedia === "function" ? window.matchMedia("(prefers-color-scheme: dark)") : null;
    scheme?.addEventListener("change", reread);
    return () => {
      observer.disconnect();
      scheme?.removeEventListener("change", reread);
    };
  }, []);
  return palette;
}

function roundedCell(context: CanvasRenderingContext2D, view: View, col: number, row: number): void {
  const x = col * CELL_PITCH * view.scale + view.offsetX;
  const y = row * CELL_PITCH * view.scale + view.offsetY;
  const side = CELL_SIZE * view.scale;
  const radius = CELL_RADIUS * view.scale;
  context.moveTo(x + radius, y);
  context.arcTo(x + side, y, x + side, y + side, radius);
  context.arcTo(x + side, y + side, x, y + side, radius);
  context.arcTo(x, y + side, x, y, radius);
  context.arcTo(x, y, x + side, y, radius);
  context.closePath();
}

function draw(
  canvas: HTMLCanvasElement,
  size: { width: number; height: number },
  view: View,
  cells: readonly GridCell[],
  hovered: GridCell | null,
  palette: Palette,
): void {
  const context = canvas.getContext("2d");
  if (!context) return;
  const ratio = window.devicePixelRatio || 1;
  context.setTransform(ratio, 0, 0, ratio, 0, 0);
  context.clearRect(0, 0, size.width, size.height);
  // The empty grid: only the visible cells and one more on each side.
  const range = visibleRange(view, size.width, size.height);
  context.beginPath();
  for (let row = range.fromRow; row <= range.toRow; row += 1)
    for (let col = range.fromCol; col <= range.toCol; col += 1) roundedCell(context, view, col, row);
  context.fillStyle = palette.empty;
  context.fill();
  const marked = new Set(cells.map(cellKey));
  if (hovered && !marked.has(cellKey(hovered))) {
    context.beginPath();
    roundedCell(context, view, hovered.col, hovered.row);
    context.fillStyle = palette.hover;
    context.fill();
  }
  context.beginPath();
  for (const cell of cells) roundedCell(context, view, cell.col, cell.row);
  context.fillStyle = palette.marked;
  context.fill();
  context.fillStyle = palette.number;
  context.textAlign = "center";
  context.textBaseline = "middle";
  context.font = `bold ${0.5 * view.scale}px ${getComputedStyle(canvas).fontFamily || "sans-serif"}`;
  cells.forEach((cell, index) => {
    const x = (cell.col * CELL_PITCH + CELL_SIZE / 2) * view.scale + view.offsetX;
    const y = (cell.row * CELL_PITCH + CELL_SIZE / 2) * view.scale + view.offsetY;
    context.fillText(String(index + 1), x, y);
  });
}

export interface LedMatrixEditorProps {
  maxLeds?: number | undefined;
}

/** The grid on which the user marks the cells that hold LEDs, in strip order. */
export function LedMatrixEditor({ maxLeds }: LedMatrixEditorProps) {
  const { t } = useI18n();
  const state = useMatrixState();
  const palette = usePalette();
  const container = useRef<HTMLDivElement>(null);
  const canvas = useRef<HTMLCanvasElement>(null);
  const [size, setSize] = useState(FALLBACK_SIZE);
  const [view, setView] = useState<View>({ scale: 8, offsetX: 0, offsetY: 0 });
  const [hovered, setHovered] = useState<GridCell | null>(null);
  const stroke = useRef<DragMode | null>(null);
  const pan = useRef<{ x: number; y: number } | null>(null);
  const fitPending = useRef(true);
  const measured = useRef(false);
  const [fillOpen, setFillOpen] = useState(false);
  const [rows, setRows] = useState(1);
  const [cols, setCols] = useState(1);
  const [order, setOrder] = useState<FillOrder>("row-major");

  // The container's size in whole pixels; its layout size, which the dialog's opening
  // animation (a transform) does not change.
  const measure = () => {
    const element = container.current;
    if (!element || element.clientWidth <= 0 || element.clientHeight <= 0) return null;
    return { width: Math.floor(element.clientWidth), height: Math.floor(element.clientHeight) };
  };
  useLayoutEffect(() => {
    const element = container.current;
    if (!element) return;
    const update = () => {
      const next = measure();
      if (!next) return;
      measured.current = true;
      setSize((current) => (current.width === next.width && current.height === next.height ? current : next));
    };
    update();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(update);
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  // The first fit, and the fit after an auto fill, once the cells are shown; with the size
  // known at that moment.
  useLayoutEffect(() => {
    if (!fitPending.current) return;
    fitPending.current = false;
    const known = measure() ?? size;
    setView(fitView(matrixStore.getState().cells, known.width, known.height));
  }, [state.cells, size]);

  useEffect(() => {
    const element = canvas.current;
    if (!element) return;
    fitBackingStore(element, size, window.devicePixelRatio || 1);
    draw(element, size, view, state.cells, hovered, palette);
  }, [size, view, state.cells, hovered, palette]);

  // A release anywhere ends the stroke and the pan.
  useEffect(() => {
    const release = () => {
      if (stroke.current !== null) {
        stroke.current = null;
        matrixStore.endStroke();
      }
      pan.current = null;
    };
    window.addEventListener("mouseup", release);
    return () => window.removeEventListener("mouseup", release);
  }, []);

  // Wheel zoom must be able to stop the page from scrolling, which a passive listener cannot.
  useEffect(() => {
    const element = canvas.current;
    if (!element) return;
    const onWheel = (event: globalThis.WheelEvent) => event.preventDefault();
    element.addEventListener("wheel", onWheel, { passive: false });
    return () => element.removeEventListener("wheel", onWheel);
  }, []);

  const point = (event: MouseEvent<HTMLCanvasElement> | WheelEvent<HTMLCanvasElement>) => {
    const box = event.currentTarget.getBoundingClientRect();
    return { x: event.clientX - box.left, y: event.clientY - box.top };
  };

  const onMouseDown = (event: MouseEvent<HTMLCanvasElement>) => {
    if (event.button === 0) {
      const cell = hitTest(view, point(event).x, point(event).y);
      if (!cell) return;
      event.preventDefault();
      matrixStore.beginStroke();
      const marked = matrixStore.getState().cells.some((entry) => cellKey(entry) === cellKey(cell));
      stroke.current = marked ? "remove" : "add";
      matrixStore.toggleCell(cell.col, cell.row);
    } else if (event.button === 1 || event.button === 2) {
      event.preventDefault();
      pan.current = { x: event.clientX, y: event.clientY };
    }
  };

  const onMouseMove = (event: MouseEvent<HTMLCanvasElement>) => {
    if (pan.current) {
      const dx = event.clientX - pan.current.x;
      const dy = event.clientY - pan.current.y;
      pan.current = { x: event.clientX, y: event.clientY };
      setView((current) => ({ ...current, offsetX: current.offsetX + dx, offsetY: current.offsetY + dy }));
      return;
    }
    const { x, y } = point(event);
    const cell = hitTest(view, x, y);
    setHovered((current) =>
      current === null && cell === null ? current : current && cell && cellKey(current) === cellKey(cell) ? current : cell,
    );
    if (cell && stroke.current) matrixStore.dragToggle(cell.col, cell.row, stroke.current);
  };

  const onWheel = (event: WheelEvent<HTMLCanvasElement>) => {
    const { x, y } = point(event);
    setView((current) => zoomAt(current, x, y, event.deltaY, event.ctrlKey));
  };

  const fit = () => setView(fitView(state.cells, size.width, size.height));

  const invert = () => {
    if (matrixStore.invert("row-major")) {
      showNotice({
        type: "warning",
        title: t("matrix.invert"),
        description: t("ledAdd.limitExceeded", { count: MAX_FILL_CELLS }),
        duration: 4000,
      });
    }
  };

  const cap = Math.min(MAX_FILL_CELLS, maxLeds ?? MAX_FILL_CELLS);
  const total = rows * cols;
  const openFill = (open: boolean) => {
    if (open) {
      const start = gridSizeFor(maxLeds ?? 64);
      setRows(clampSide(start.rows));
      setCols(clampSide(start.cols));
    }
    setFillOpen(open);
  };
  const typed = (text: string, set: (value: number) => void) => {
    const value = text.trim() === "" ? 0 : Number(text);
    if (Number.isNaN(value)) return;
    set(clampSide(value));
  };
  const confirmFill = () => {
    fitPending.current = true;
    matrixStore.autoFill(rows, cols, order);
    setFillOpen(false);
  };

  const orderOptions = useMemo(() => FILL_ORDERS.map((value) => ({ value, label: t(FILL_ORDER_LABELS[value]) })), [t]);
  const bounds = cellBounds(state.cells);

  return (
    <div className="led-matrix-editor" data-testid="led-matrix-editor">
      <div className="led-matrix-toolbar">
        <div className="led-matrix-toolbar-group">
          <Popover.Root open={fillOpen} onOpenChange={(details) => openFill(details.open)} positioning={{ placement: "bottom-start" }}>
            <Popover.Trigger asChild>
              <Button variant="secondary" className="btn-small">
                {t("matrix.fillAll")}
              </Button>
            </Popover.Trigger>
            <Portal>
              <Popover.Positioner>
                <Popover.Content className="led-matrix-fill" data-testid="matrix-fill">
                  <div className="led-matrix-fill-sides">
                    <label className="velkora-field">
                      <span className="velkora-field-label">{t("matrix.rows")}</span>
                      <input
                        className="velkora-input"
                        name="rows"
                        type="number"
                        min={1}
                        max={64}
                        value={rows}
                        onChange={(event) => typed(event.target.value, setRows)}
                      />
                    </label>
                    <label className="velkora-field">
                      <span className="velkora-field-label">{t("matrix.cols")}</span>
                      <input
                        className="velkora-input"
                        name="cols"
                        type="number"
                        min={1}
                        max={64}
                        value={cols}
                        onChange={(event) => typed(event.target.value, setCols)}
                      />
                    </label>
                  </div>
                  <LabeledSelect
                    label={t("matrix.fillOrder")}
                    value={order}
                    options={orderOptions}
                    onChange={(value) => setOrder(value as FillOrder)}
                    portalled={false}
                  />
                  <Button disabled={total > cap} onClick={confirmFill} data-testid="matrix-fill-confirm">
                    {total > cap ? `${total} > ${cap}` : `${t("matrix.fillAll")} (${total})`}
                  </Button>
                </Popover.Content>
              </Popover.Positioner>
            </Portal>
          </Popover.Root>
          <Button variant="secondary" className="btn-small" onClick={invert}>
            {t("matrix.invert")}
          </Button>
          <Button variant="secondary" className="btn-small" onClick={() => matrixStore.clear()}>
            {t("matrix.clear")}
          </Button>
        </div>
        <div className="led-matrix-toolbar-group">
          <button type="button" className="btn-icon" aria-label={t("matrix.undo")} disabled={state.past.length === 0} onClick={() => matrixStore.undo()}>
            <Undo2 size={16} />
          </button>
          <button type="button" className="btn-icon" aria-label={t("matrix.redo")} disabled={state.future.length === 0} onClick={() => matrixStore.redo()}>
            <Redo2 size={16} />
          </button>
          <span className="led-matrix-divider" />
          <button type="button" className="btn-icon" aria-label={t("matrix.fit")} onClick={fit}>
            <Locate size={16} />
          </button>
          {state.cells.length > 0 ? (
            <span className="led-matrix-size" data-testid="matrix-size">
              {bounds.cols}×{bounds.rows}
            </span>
          ) : null}
        </div>
      </div>
      <div className="led-matrix-canvas" ref={container}>
        <canvas
          ref={canvas}
          data-testid="matrix-canvas"
          data-scale={view.scale}
          data-offset-x={view.offsetX}
          data-offset-y={view.offsetY}
          style={{ width: measured.current ? "100%" : size.width, height: "100%" }}
          onMouseDown={onMouseDown}
          onMouseMove={onMouseMove}
          onMouseLeave={() => setHovered(null)}
          onWheel={onWheel}
          onContextMenu={(event) => event.preventDefault()}
        />
      </div>
      <div className="led-matrix-tip">{t("matrix.tip")}</div>
    </div>
  );
}
