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

export interface SegmentShape {
  id: string;
  type?: SegmentType;
  leds?: number;
  effect?: string | null;
  selected?: string | null;
  off?: boolean;
}

export function segment(shape: SegmentShape): SegmentDto {
  return {
    id: shape.id,
    name: `Segment ${shape.id}`,
    segment_type: shape.type ?? "Linear",
    leds_count: shape.leds ?? 10,
    ...scopeState(shape.effect ?? null, shape.selected ?? null, shape.off ?? false),
  };
}

export interface OutputShape {
  id: string;
  type?: SegmentType;
  leds?: number;
  nickname?: string;
  segments?: SegmentShape[];
  effect?: string | null;
  selected?: string | null;
  off?: boolean;
  editable?: boolean;
}

export function output(shape: OutputShape): OutputDto {
  const segments = (shape.segments ?? []).map(segment);
  const leds = shape.leds ?? (segments.length > 0 ? segments.reduce((sum, s) => sum + s.leds_count, 0) : 10);
  const out: OutputDto = {
    id: shape.id,
    name: `Output ${shape.id}`,
    output_type: shape.type ?? "Linear",
    leds_count: leds,
    capabilities: { editable: shape.editable ?? false, min_total_leds: 0, max_total_leds: 0, allowed_total_leds: [] },
    segments,
    ...scopeState(shape.effect ?? null, shape.selected ?? null, shape.off ?? false),
  };
  if (shape.nickname !== undefined) out.nickname = shape.nickname;
  return out;
}

export interface DeviceShape {
  port: string;
  name?: string;
  type?: string;
  outputs?: OutputShape[];
  effect?: string | null;
  selected?: string | null;
  off?: boolean;
  imageUrl?: string;
}

export function device(shape: DeviceShape): DeviceDto {
  const dto: DeviceDto = {
    port: shape.port,
    id: `id-${shape.port}`,
    name: shape.name ?? `Device ${shape.port}`,
    model: `Model ${shape.port}`,
    description: "",
    serial_id: "",
    device_type: (shape.type ?? "LedStrip") as DeviceDto["device_type"],
    active_controller_id: "",
    controller_selection_mode: "auto",
    available_controllers: [],
    outputs: (shape.outputs ?? [{ id: "main" }]).map(output),
    ...scopeState(shape.effect ?? null, shape.selected ?? null, shape.off ?? false),
  };
  if (shape.imageUrl !== undefined) dto.image_url = shape.imageUrl;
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
