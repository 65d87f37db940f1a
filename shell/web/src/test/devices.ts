// Small device records for the views' tests, in the form the core sends them.
import type { DeviceDto, EffectStateDto, OutputDto, OutputLocksDto, SegmentDto, SegmentType } from "../api";

export function mode(effective: string | null = null, selected: string | null = null): EffectStateDto {
  return { selected_effect_id: selected, effective_effect_id: effective, effective_is_paused: false, effective_params: {} };
}

const scopeState = (effective: string | null, selected: string | null, off: boolean) => ({
  mode: mode(effective, selected),
  brightness: { effective_value: 100, is_following: true },
  power: { effective_is_off: off },
});

export interface SegmentSpec {
  id: string;
  type?: SegmentType;
  leds?: number;
  effect?: string | null;
  selected?: string | null;
  off?: boolean;
}

export function segment(spec: SegmentSpec): SegmentDto {
  return {
    id: spec.id,
    name: `Segment ${spec.id}`,
    segment_type: spec.type ?? "Linear",
    leds_count: spec.leds ?? 10,
    ...scopeState(spec.effect ?? null, spec.selected ?? null, spec.off ?? false),
  };
}

export interface OutputSpec {
  id: string;
  type?: SegmentType;
  leds?: number;
  nickname?: string;
  segments?: SegmentSpec[];
  effect?: string | null;
  selected?: string | null;
  off?: boolean;
  editable?: boolean;
}

export function output(spec: OutputSpec): OutputDto {
  const segments = (spec.segments ?? []).map(segment);
  const leds = spec.leds ?? (segments.length > 0 ? segments.reduce((sum, s) => sum + s.leds_count, 0) : 10);
  const out: OutputDto = {
    id: spec.id,
    name: `Output ${spec.id}`,
    output_type: spec.type ?? "Linear",
    leds_count: leds,
    capabilities: { editable: spec.editable ?? false, min_total_leds: 0, max_total_leds: 0, allowed_total_leds: [] },
    segments,
    ...scopeState(spec.effect ?? null, spec.selected ?? null, spec.off ?? false),
  };
  if (spec.nickname !== undefined) out.nickname = spec.nickname;
  return out;
}

export interface DeviceSpec {
  port: string;
  name?: string;
  type?: string;
  outputs?: OutputSpec[];
  effect?: string | null;
  selected?: string | null;
  off?: boolean;
  imageUrl?: string;
}

export function device(spec: DeviceSpec): DeviceDto {
  const dto: DeviceDto = {
    port: spec.port,
    id: `id-${spec.port}`,
    name: spec.name ?? `Device ${spec.port}`,
    model: `Model ${spec.port}`,
    description: "",
    serial_id: "",
    device_type: (spec.type ?? "LedStrip") as DeviceDto["device_type"],
    active_controller_id: "",
    controller_selection_mode: "auto",
    available_controllers: [],
    outputs: (spec.outputs ?? [{ id: "main" }]).map(output),
    ...scopeState(spec.effect ?? null, spec.selected ?? null, spec.off ?? false),
  };
  if (spec.imageUrl !== undefined) dto.image_url = spec.imageUrl;
  return dto;
}

/** A lock record of `count` LEDs (0..count-1) of one output. */
export function locked(port: string, outputId: string, count: number, owner = "ext.test"): OutputLocksDto {
  return {
    port,
    output_id: outputId,
    locked_led_count: count,
    locked_leds: Array.from({ length: count }, (_, index) => ({ led_index: index, owner, color: { r: 0, g: 0, b: 0 } })),
  };
}
