// What the LED count dialog edits and saves: the editable outputs, which of them differ from the
// wanted count, the limits, and the save itself (one linear segment per changed output, one call
// after the other, then the device read again).
import type { DeviceDto, OutputDto, SegmentDefinition } from "../api/types";

export type WantedCounts = Record<string, number>;

/** The outputs the dialog edits: every editable one, or the one asked for (else the first editable). */
export function targetOutputs(device: DeviceDto, outputId?: string): OutputDto[] {
  const editable = device.outputs.filter((output) => output.capabilities?.editable === true);
  if (outputId === undefined) return editable;
  const chosen = editable.find((output) => output.id === outputId) ?? editable[0];
  return chosen ? [chosen] : [];
}

export function matchesCount(output: OutputDto, count: number): boolean {
  const only = output.segments.length === 1 ? output.segments[0] : undefined;
  return only !== undefined && only.segment_type === "Linear" && only.leds_count === count;
}

export interface CountProblem {
  kind: "above" | "below";
  name: string;
  total: number;
  limit: number;
}

export interface SaveStep {
  output: OutputDto;
  count: number;
  segmentId: string;
  problem: CountProblem | null;
}

/** The outputs to save, in order, each with the segment id it gets and a limit it breaks. */
export function planSave(targets: readonly OutputDto[], wanted: WantedCounts): SaveStep[] {
  const steps: SaveStep[] = [];
  for (const output of targets) {
    const count = wanted[output.id] ?? output.leds_count;
    if (matchesCount(output, count)) continue;
    const { min_total_leds: min, max_total_leds: max } = output.capabilities;
    const problem: CountProblem | null =
      count > max
        ? { kind: "above", name: output.name, total: count, limit: max }
        : count < min
          ? { kind: "below", name: output.name, total: count, limit: min }
          : null;
    steps.push({ output, count, segmentId: output.segments[0]?.id ?? `simple-${output.id}`, problem });
  }
  return steps;
}

export interface SaveBackend {
  setOutputSegments: (request: { port: string; outputId: string; segments: SegmentDefinition[] }) => Promise<void>;
  getDevice: (port: string) => Promise<DeviceDto>;
}

export interface SaveResult {
  device: DeviceDto;
  report: { port: string; outputId: string; segmentId?: string } | null;
}

export async function saveLedCounts(
  port: string,
  plan: readonly SaveStep[],
  outputId: string | undefined,
  targets: readonly OutputDto[],
  backend: SaveBackend,
): Promise<SaveResult> {
  for (const step of plan) {
    await backend.setOutputSegments({
      port,
      outputId: step.output.id,
      segments: [{ id: step.segmentId, name: step.output.name, segment_type: "Linear", leds_count: step.count }],
    });
  }
  const device = await backend.getDevice(port);
  const reported = outputId ?? targets[0]?.id;
  if (reported === undefined) return { device, report: null };
  const fresh = device.outputs.find((output) => output.id === reported);
  const segmentId = fresh?.segments[0]?.id ?? plan.find((step) => step.output.id === reported)?.segmentId;
  return { device, report: segmentId === undefined ? { port, outputId: reported } : { port, outputId: reported, segmentId } };
}
