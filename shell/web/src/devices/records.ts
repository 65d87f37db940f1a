// The fields of the core's device and lock records that the device rules read, taken from the
// record types themselves so that a renamed field fails here. (Structural: the full records
// can be passed in as they are.)
import type { DeviceDto, LedLockDto, OutputDto, OutputLocksDto, SegmentDto } from "../api/types";

export type SegmentRecord = Pick<SegmentDto, "id" | "leds_count">;

export type OutputRecord = Pick<OutputDto, "id" | "name" | "nickname" | "leds_count"> & {
  segments: readonly SegmentRecord[];
};

export type DeviceRecord = Pick<DeviceDto, "port" | "id" | "name" | "model" | "description"> & {
  device_type: DeviceDto["device_type"] | (string & {});
  outputs: readonly OutputRecord[];
};

export type LedLockRecord = Pick<LedLockDto, "led_index" | "owner">;

export type OutputLocksRecord = Pick<OutputLocksDto, "port" | "output_id" | "locked_led_count"> & {
  locked_leds: readonly LedLockRecord[];
};
