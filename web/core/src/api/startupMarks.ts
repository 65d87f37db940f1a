// Where a page's start-up spends its time: named points on the page's clock (milliseconds since
// the navigation began), reported once, after the first frame that shows the rendered root view,
// as the log record "frontend.first_paint". `timeOrigin` (milliseconds since the epoch) places the
// page's clock beside other clocks; bench/desktop_app_figures.py reads the record from webview.log.
import { logger } from "./logger";

type Clock = Pick<Performance, "now" | "timeOrigin" | "getEntriesByType">;

function pageClock(): Clock | null {
  const clock = (globalThis as { performance?: Clock }).performance;
  return clock && typeof clock.now === "function" ? clock : null;
}

const marks: Record<string, number> = {};

/** Notes that start-up reached `name` now (the first time only). */
export function markStartup(name: string): void {
  const clock = pageClock();
  if (clock && marks[name] === undefined) marks[name] = Math.round(clock.now());
}

function lastEnd(entries: PerformanceEntryList, pick: (name: string) => boolean): number | undefined {
  const ends = entries
    .filter((candidate) => pick(candidate.name))
    .map((entry) => Math.round((entry as PerformanceResourceTiming).responseEnd));
  return ends.length > 0 ? Math.max(...ends) : undefined;
}

/** The fields of the record: the marks, the document's and main script's arrival, and the kit's paint entries. */
export function startupFields(clock: Clock | null = pageClock()): Record<string, unknown> {
  if (!clock) return { marks: { ...marks } };
  const safe = (type: string): PerformanceEntryList => {
    try {
      return clock.getEntriesByType(type);
    } catch {
      return [];
    }
  };
  const navigation = safe("navigation")[0] as PerformanceNavigationTiming | undefined;
  const resources = safe("resource");
  const paints = Object.fromEntries(safe("paint").map((entry) => [entry.name, Math.round(entry.startTime)]));
  return {
    timeOrigin: Math.round(clock.timeOrigin),
    document: navigation ? Math.round(navigation.responseEnd) : undefined,
    // The entry, or the start chunk that a page's entry loads after the first frame.
    mainScript: lastEnd(resources, (name) => /\/assets\/(index|start)-[^/]*\.js$/.test(name)),
    scripts: resources.filter((entry) => entry.name.endsWith(".js")).length,
    paints,
    marks: { ...marks },
  };
}

/**
 * Runs `run` once the frame that the page has now has been drawn (right after the next animation
 * frame), or after `fallbackMs` in a page that draws no frames (one that is not shown).
 */
export function afterFirstFrame(run: () => void, fallbackMs = 100): void {
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    run();
  };
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => setTimeout(once, 0));
  setTimeout(once, typeof requestAnimationFrame === "function" ? fallbackMs : 0);
}

let reported = false;
let painted = false;
const waitingForPaint: (() => void)[] = [];

function runWaitingForPaint(): void {
  for (const run of waitingForPaint.splice(0)) {
    try {
      run();
    } catch (error) {
      console.error("[startup] work after the first paint failed", error);
    }
  }
}

/**
 * Runs `run` once the page's first screen has been painted, so that work the first screen does not
 * need (the chunks of other views, the motion library's features) does not hold it up. Asked for
 * while the first render is drawn (by its effects), it waits for that render's paint; in a page that
 * has reported no render by the end of the current task (a test, the bare root view) it runs then.
 */
export function afterFirstPaint(run: () => void): void {
  if (painted) {
    run();
    return;
  }
  waitingForPaint.push(run);
  queueMicrotask(() => {
    if (!reported) runWaitingForPaint();
  });
}

/** Whether the page's first frame with its rendered root view has been painted. */
export function firstFramePainted(): boolean {
  return painted;
}

/**
 * Marks "rendered" now and, once the next frame has been painted, "painted", sets the attribute
 * `data-painted` on the document's root element and writes the record (once per page). Styles
 * whose running animations would have the web view set up more drawing before that first frame
 * (a pulse that runs from the start) wait for the attribute.
 */
export function reportFirstPaint(): void {
  if (reported) return;
  reported = true;
  markStartup("rendered");
  const afterPaint = () =>
    setTimeout(() => {
      markStartup("painted");
      painted = true;
      globalThis.document?.documentElement?.setAttribute("data-painted", "");
      runWaitingForPaint();
      logger.info("frontend.first_paint", startupFields());
    }, 0);
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(afterPaint);
  else afterPaint();
}
