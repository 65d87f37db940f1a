// The page's own form of a segment while the layout dialogs edit it, its conversion to and from
// the core's segment records, and the totals and offsets that follow from an output's edits.
import type { MatrixMap, OutputDto, SegmentDefinition, SegmentDto, SegmentType } from "../../api";
import type { MessageKey } from "../../messages/types";

export type LayoutKind = "point" | "line" | "area" | "preset";

export const LAYOUT_KINDS: readonly LayoutKind[] = ["point", "line", "area", "preset"];

interface KindInfo {
  segmentType: SegmentType;
  addLabel: MessageKey;
  segmentLabel: MessageKey;
  icon: string;
}

const KINDS: Record<LayoutKind, KindInfo> = {
  point: { segmentType: "Single", addLabel: "ledAdd.type.point", segmentLabel: "ledEdit.type.point", icon: "Dot" },
  line: { segmentType: "Linear", addLabel: "ledAdd.type.line", segmentLabel: "ledEdit.type.line", icon: "Ellipsis" },
  area: { segmentType: "Matrix", addLabel: "ledAdd.type.area", segmentLabel: "ledEdit.type.area", icon: "Grip" },
  preset: {
    segmentType: "Preset",
    addLabel: "ledAdd.type.preset",
    segmentLabel: "ledEdit.type.preset",
    icon: "CircleEllipsis",
  },
};

function isKind(value: string): value is LayoutKind {
  return Object.prototype.hasOwnProperty.call(KINDS, value);
}

export function toSegmentType(kind: string): SegmentType | undefined {
  return isKind(kind) ? KINDS[kind].segmentType : undefined;
}

export function toLayoutKind(type: string): LayoutKind | undefined {
  return LAYOUT_KINDS.find((kind) => KINDS[kind].segmentType === type);
}

/** A layout kind, or a segment type name, as a kind. */
function kindOf(value: string): LayoutKind | undefined {
  return isKind(value) ? value : toLayoutKind(value);
}

/** The label of a segment without a name. */
export function segmentTypeLabelKey(value: string): MessageKey {
  const kind = kindOf(value);
  return kind ? KINDS[kind].segmentLabel : "ledEdit.type.unknown";
}

/** The label of a kind's card in the Add dialog. */
export function addTypeLabelKey(kind: LayoutKind): MessageKey {
  return KINDS[kind].addLabel;
}

export function segmentTypeIcon(value: string): string {
  const kind = kindOf(value);
  return kind ? KINDS[kind].icon : "Layers";
}

export interface SegmentDraft {
  id?: string;
  name?: string;
  mode: LayoutKind | string;
  count: number;
  rows?: number;
  cols?: number;
  indices?: number[];
  imageUrl?: string;
}

const isMatrixKind = (mode: string) => mode === "area" || mode === "preset";

/** Seven base-36 characters of a random number; `random` is there for tests. */
export function randomSegmentId(random: () => number = Math.random): string {
  return random().toString(36).slice(2, 9);
}

/** A fresh segment id, drawn again until it is non-empty and not among `taken`. */
export function freshSegmentId(taken: Iterable<string> = [], random: () => number = Math.random): string {
  const used = new Set(taken);
  for (;;) {
    const id = randomSegmentId(random);
    if (id !== "" && !used.has(id)) return id;
  }
}

export function matrixFromDraft(draft: SegmentDraft): MatrixMap | undefined {
  const rows = draft.rows ?? 0;
  const cols = draft.cols ?? 0;
  if (!(rows > 0) || !(cols > 0)) return undefined;
  const size = rows * cols;
  const map = new Array<number>(size).fill(-1);
  (draft.indices ?? []).forEach((cell, led) => {
    if (Number.isInteger(cell) && cell >= 0 && cell < size) map[cell] = led;
  });
  return { width: cols, height: rows, map };
}

export function draftFromSegment(segment: SegmentDto): SegmentDraft {
  const kind = toLayoutKind(segment.segment_type) ?? segment.segment_type;
  const draft: SegmentDraft = { id: segment.id, name: segment.name, mode: kind, count: segment.leds_count };
  if (isMatrixKind(kind) && segment.matrix) {
    const pairs: { led: number; cell: number }[] = [];
    segment.matrix.map.forEach((value, cell) => {
      if (typeof value === "number" && value >= 0) pairs.push({ led: value, cell });
    });
    // Array.prototype.sort is stable: equal LEDs keep the map's order.
    pairs.sort((a, b) => a.led - b.led);
    draft.rows = segment.matrix.height;
    draft.cols = segment.matrix.width;
    draft.indices = pairs.map((pair) => pair.cell);
  }
  if (segment.image_url !== undefined) draft.imageUrl = segment.image_url;
  return draft;
}

/** The segment a draft stands for; `transform` only when given. */
function definitionOfDraft(draft: SegmentDraft, existing?: SegmentDto): SegmentDefinition {
  const definition: SegmentDefinition = {
    id: draft.id ?? "",
    name: draft.name ?? "",
    segment_type: toSegmentType(draft.mode) ?? (draft.mode as SegmentType),
    leds_count: draft.count,
  };
  const matrix = isMatrixKind(draft.mode) ? matrixFromDraft(draft) : undefined;
  if (matrix) definition.matrix = matrix;
  if (draft.imageUrl !== undefined) definition.image_url = draft.imageUrl;
  if (existing?.transform) definition.transform = existing.transform;
  return definition;
}

function definitionOfSegment(segment: SegmentDto): SegmentDefinition {
  const definition: SegmentDefinition = {
    id: segment.id,
    name: segment.name,
    segment_type: segment.segment_type,
    leds_count: segment.leds_count,
  };
  if (segment.matrix) definition.matrix = segment.matrix;
  if (segment.image_url !== undefined) definition.image_url = segment.image_url;
  if (segment.transform) definition.transform = segment.transform;
  return definition;
}

export function buildOutputSegments(
  output: OutputDto,
  pending: readonly SegmentDraft[],
  deleted: ReadonlySet<string>,
): SegmentDefinition[] {
  const byId = new Map<string, SegmentDraft>();
  for (const draft of pending) if (draft.id !== undefined) byId.set(draft.id, draft);
  const existingIds = new Set(output.segments.map((segment) => segment.id));
  const out: SegmentDefinition[] = [];
  for (const segment of output.segments) {
    if (deleted.has(segment.id)) continue;
    const draft = byId.get(segment.id);
    out.push(draft ? definitionOfDraft(draft, segment) : definitionOfSegment(segment));
  }
  for (const draft of pending) {
    if (draft.id === undefined || !existingIds.has(draft.id)) out.push(definitionOfDraft(draft));
  }
  return out;
}

export interface OutputDraftSummary {
  pendingById: Map<string, SegmentDraft>;
  pendingNew: SegmentDraft[];
  effectiveSegments: SegmentDefinition[];
  totalLeds: number;
}

const sumLeds = (segments: readonly { leds_count: number }[]) =>
  segments.reduce((sum, segment) => sum + segment.leds_count, 0);

export function summarizeOutputDraft(
  output: OutputDto,
  pending: readonly SegmentDraft[],
  deleted: ReadonlySet<string>,
): OutputDraftSummary {
  const existingIds = new Set(output.segments.map((segment) => segment.id));
  const pendingById = new Map<string, SegmentDraft>();
  for (const draft of pending) if (draft.id !== undefined) pendingById.set(draft.id, draft);
  const pendingNew = pending.filter((draft) => draft.id === undefined || !existingIds.has(draft.id));
  const effectiveSegments = buildOutputSegments(output, pending, deleted);
  return { pendingById, pendingNew, effectiveSegments, totalLeds: sumLeds(effectiveSegments) };
}

export function usedLeds(
  output: OutputDto,
  pending: readonly SegmentDraft[],
  deleted: ReadonlySet<string>,
  editedId?: string,
): number {
  const { effectiveSegments, totalLeds } = summarizeOutputDraft(output, pending, deleted);
  if (editedId === undefined) return totalLeds;
  const edited = effectiveSegments.find((segment) => segment.id === editedId);
  return totalLeds - (edited?.leds_count ?? 0);
}

export function previewOffsetLeds(
  output: OutputDto,
  pending: readonly SegmentDraft[],
  deleted: ReadonlySet<string>,
  editedId?: string,
): number {
  const { effectiveSegments, totalLeds } = summarizeOutputDraft(output, pending, deleted);
  if (editedId === undefined) return totalLeds;
  const at = effectiveSegments.findIndex((segment) => segment.id === editedId);
  if (at < 0) return totalLeds;
  return sumLeds(effectiveSegments.slice(0, at));
}

export function isSingleLinear(segments: readonly { segment_type: string; leds_count: number }[], count: number): boolean {
  return segments.length === 1 && segments[0]?.segment_type === "Linear" && segments[0].leds_count === count;
}

export function hasComplexLayout(outputs: readonly OutputDto[]): boolean {
  return outputs.some(
    (output) =>
      output.capabilities.editable &&
      (output.segments.length > 1 || (output.segments.length === 1 && output.segments[0]?.segment_type !== "Linear")),
  );
}

export type LimitProblem =
  | { kind: "exceeds"; name: string; total: number; max: number }
  | { kind: "below"; name: string; total: number; min: number };

/** The first output whose new total is outside its limits, checked in the order given. */
export function firstLimitProblem(totals: readonly { output: OutputDto; total: number }[]): LimitProblem | undefined {
  for (const { output, total } of totals) {
    const { max_total_leds: max, min_total_leds: min } = output.capabilities;
    if (total > max) return { kind: "exceeds", name: output.name, total, max };
    if (total < min) return { kind: "below", name: output.name, total, min };
  }
  return undefined;
}
