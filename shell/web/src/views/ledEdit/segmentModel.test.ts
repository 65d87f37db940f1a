import { describe, expect, test } from "vitest";
import type { SegmentDto } from "../../api";
import { output, segment } from "../../test/devices";
import { draftOps, emptyDrafts, hasAnyChanges } from "./draftStore";
import {
  buildOutputSegments,
  draftFromSegment,
  firstLimitProblem,
  freshSegmentId,
  hasComplexLayout,
  isSingleLinear,
  matrixFromDraft,
  previewOffsetLeds,
  segmentTypeIcon,
  segmentTypeLabelKey,
  toLayoutKind,
  toSegmentType,
  usedLeds,
} from "./segmentModel";

const flip = { flip_horizontal: true, flip_vertical: false };

function withTransform(seg: SegmentDto): SegmentDto {
  return { ...seg, transform: flip };
}

describe("layout kinds", () => {
  test.each([
    ["point", "Single", "ledEdit.type.point", "Dot"],
    ["line", "Linear", "ledEdit.type.line", "Ellipsis"],
    ["area", "Matrix", "ledEdit.type.area", "Grip"],
    ["preset", "Preset", "ledEdit.type.preset", "CircleEllipsis"],
  ])("%s is %s both ways, by kind and by type name", (kind, type, label, icon) => {
    expect(toSegmentType(kind)).toBe(type);
    expect(toLayoutKind(type)).toBe(kind);
    expect(segmentTypeLabelKey(kind)).toBe(label);
    expect(segmentTypeLabelKey(type)).toBe(label);
    expect(segmentTypeIcon(type)).toBe(icon);
  });

  test("an unknown value has no counterpart", () => {
    expect(toSegmentType("Linear")).toBeUndefined();
    expect(toLayoutKind("line")).toBeUndefined();
    expect(toSegmentType("constructor")).toBeUndefined();
    expect(segmentTypeLabelKey("blob")).toBe("ledEdit.type.unknown");
    expect(segmentTypeIcon("blob")).toBe("Layers");
  });
});

describe("matrix conversion", () => {
  test("a draft's indices become a row-major map; outside cells are skipped, a repeated cell keeps the later LED", () => {
    expect(matrixFromDraft({ mode: "area", count: 3, rows: 2, cols: 3, indices: [0, 4, 2] })).toEqual({
      width: 3,
      height: 2,
      map: [0, -1, 2, -1, 1, -1],
    });
    expect(matrixFromDraft({ mode: "area", count: 4, rows: 1, cols: 2, indices: [1, 7, -1, 1] })?.map).toEqual([-1, 3]);
    expect(matrixFromDraft({ mode: "area", count: 1, rows: 0, cols: 3, indices: [0] })).toBeUndefined();
    expect(matrixFromDraft({ mode: "area", count: 1, cols: 3, indices: [0] })).toBeUndefined();
  });

  test("a matrix segment's map becomes the cells in LED order; other segments keep only their count", () => {
    const matrix = { ...segment({ id: "m", type: "Matrix", leds: 3 }), matrix: { width: 2, height: 2, map: [2, -1, 0, 1] } };
    expect(draftFromSegment(matrix)).toEqual({ id: "m", name: "Segment m", mode: "area", count: 3, rows: 2, cols: 2, indices: [2, 3, 0] });
    const line = { ...segment({ id: "l", leds: 30 }), image_url: "pic.png" };
    expect(draftFromSegment(line)).toEqual({ id: "l", name: "Segment l", mode: "line", count: 30, imageUrl: "pic.png" });
  });
});

describe("the segments an output will have", () => {
  const out = output({
    id: "o",
    editable: true,
    segments: [
      { id: "a", leds: 10 },
      { id: "b", leds: 20 },
      { id: "c", leds: 30 },
    ],
  });
  out.segments = out.segments.map(withTransform);

  test("keeps untouched segments, edits in place with their flip, appends new ones without it, drops deleted ones", () => {
    const pending = [
      { id: "new", name: "Fan", mode: "area", count: 2, rows: 1, cols: 2, indices: [1, 0] },
      { id: "b", name: "Edited", mode: "point", count: 1 },
    ];
    expect(buildOutputSegments(out, pending, new Set(["c"]))).toEqual([
      { id: "a", name: "Segment a", segment_type: "Linear", leds_count: 10, transform: flip },
      { id: "b", name: "Edited", segment_type: "Single", leds_count: 1, transform: flip },
      { id: "new", name: "Fan", segment_type: "Matrix", leds_count: 2, matrix: { width: 2, height: 1, map: [1, 0] } },
    ]);
  });

  test("used LEDs and the preview offset: editing the middle segment and adding a new one", () => {
    const none = new Set<string>();
    expect([usedLeds(out, [], none, "b"), previewOffsetLeds(out, [], none, "b")]).toEqual([40, 10]);
    expect([usedLeds(out, [], none), previewOffsetLeds(out, [], none)]).toEqual([60, 60]);
    expect(previewOffsetLeds(out, [], new Set(["b"]), "b")).toBe(40);
  });

  test("single-linear and complex layouts", () => {
    const single = output({ id: "s", editable: true, segments: [{ id: "x", leds: 60 }] });
    expect(isSingleLinear(single.segments, 60)).toBe(true);
    expect(isSingleLinear(single.segments, 61)).toBe(false);
    expect(isSingleLinear([], 0)).toBe(false);
    expect(hasComplexLayout([single])).toBe(false);
    expect(hasComplexLayout([out])).toBe(true);
    expect(hasComplexLayout([{ ...out, capabilities: { ...out.capabilities, editable: false } }])).toBe(false);
    expect(hasComplexLayout([output({ id: "m", editable: true, segments: [{ id: "x", type: "Preset" }] })])).toBe(true);
  });

  test("limits name the first output outside them", () => {
    const a = { ...out, name: "A", capabilities: { ...out.capabilities, min_total_leds: 1, max_total_leds: 100 } };
    const b = { ...out, name: "B", capabilities: { ...out.capabilities, min_total_leds: 50, max_total_leds: 100 } };
    expect(firstLimitProblem([{ output: a, total: 60 }, { output: b, total: 10 }])).toEqual({ kind: "below", name: "B", total: 10, min: 50 });
    expect(firstLimitProblem([{ output: a, total: 101 }])).toEqual({ kind: "exceeds", name: "A", total: 101, max: 100 });
    expect(firstLimitProblem([{ output: a, total: 100 }])).toBeUndefined();
  });
});

test("a fresh segment id is drawn again while it is empty or taken", () => {
  const draws = [0, 0.5, 0.25, 0.125];
  const random = () => draws.shift() ?? 0.75;
  const taken = [(0.5).toString(36).slice(2, 9)];
  const id = freshSegmentId(taken, random);
  expect(id).toBe((0.25).toString(36).slice(2, 9));
  expect(id).toMatch(/^[a-z0-9]{1,7}$/);
});

test("the draft store copies its lists and tracks whether anything changed", () => {
  const a = draftOps.appendPending(emptyDrafts, "o", { id: "n", mode: "line", count: 3 });
  const b = draftOps.upsertPending(a, "o", { id: "n", mode: "line", count: 4 });
  expect(a.pendingByOutputId.o).toEqual([{ id: "n", mode: "line", count: 3 }]);
  expect(b.pendingByOutputId.o).toEqual([{ id: "n", mode: "line", count: 4 }]);
  const c = draftOps.deleteExisting(draftOps.upsertPending(b, "o", { id: "x", mode: "line", count: 1 }), "o", "x");
  expect(c.deletedByOutputId.o).toEqual(["x"]);
  expect(c.pendingByOutputId.o?.map((d) => d.id)).toEqual(["n"]);
  const d = draftOps.unmarkDeleted(draftOps.deletePending(c, "o", "n"), "o", "x");
  expect(hasAnyChanges(c)).toBe(true);
  expect(hasAnyChanges(d)).toBe(false);
});
