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

function entryEnd(entries: PerformanceEntryList, pick: (name: string) => boolean): number | undefined {
  const entry = entries.find((candidate) => pick(candidate.name)) as PerformanceResourceTiming | undefined;
  return entry ? Math.round(entry.responseEnd) : undefined;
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
    mainScript: entryEnd(resources, (name) => /\/assets\/index-[^/]*\.js$/.test(name)),
    scripts: resources.filter((entry) => entry.name.endsWith(".js")).length,
    paints,
    marks: { ...marks },
  };
}

let reported = false;

/**
 * Marks "rendered" now and, once the next frame has been painted, "painted", and writes the
 * record (once per page).
 */
export function reportFirstPaint(): void {
  if (reported) return;
  reported = true;
  markStartup("rendered");
  const afterPaint = () =>
    setTimeout(() => {
      markStartup("painted");
      logger.info("frontend.first_paint", startupFields());
    }, 0);
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(afterPaint);
  else afterPaint();
}
