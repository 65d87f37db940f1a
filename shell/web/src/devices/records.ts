// The fields of the core's device and lock records that the device rules read.
// (Structural, so the full record types can be passed in as they are.)

export interface SegmentRecord {
  id: string;
  leds_count: number;
}

export interface OutputRecord {
  id: string;
  name: string;
  nickname?: string;
  leds_count: number;
  segments: readonly SegmentRecord[];
}

export interface DeviceRecord {
  port: string;
  id: string;
  name: string;
  model: string;
  description: string;
  device_type: string;
  outputs: readonly OutputRecord[];
}

export interface LedLockRecord {
  led_index: number;
  owner: string;
}

export interface OutputLocksRecord {
  port: string;
  output_id: string;
  locked_led_count: number;
  locked_leds: readonly LedLockRecord[];
}
