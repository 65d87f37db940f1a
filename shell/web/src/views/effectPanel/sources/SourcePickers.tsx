import { Crosshair, Mic, Volume2 } from "lucide-react";
import { useEffect, useState } from "react";
import { api, useI18n, type AudioDeviceStateDto, type AudioDeviceInfo, type DisplayInfo, type ScreenRegion, type ScreenStateDto } from "../../../api";
import { Button, DisplaysUnavailable, LabeledSelect, type SelectOption } from "../../../controls";
import type { MessageKey } from "../../../messages";
import {
  displaySize,
  fieldNumber,
  initialRegionFields,
  isDefaultOutput,
  REGION_KINDS,
  regionFieldsAfter,
  regionText,
  shownIndex,
  sortedAudioDevices,
  type RegionFields,
  type RegionKind,
} from "./sourceRules";

export interface ScreenSourcePickerProps {
  state: ScreenStateDto;
  displays: readonly DisplayInfo[];
  /** Why the displays cannot be listed; the picker then says so in place of its choice. */
  listError?: string | null;
  disabled?: boolean;
  onChange(index: number): void;
}

export function ScreenSourcePicker({ state, displays, listError = null, disabled = false, onChange }: ScreenSourcePickerProps) {
  const { t } = useI18n();
  if (listError !== null)
    return (
      <div className="source-picker" data-testid="screen-source-picker">
        <div className="labeled-select-header">
          <span className="labeled-select-label">{t("device.screenSource")}</span>
        </div>
        <DisplaysUnavailable line={t("device.displaysUnavailable")} reason={listError} />
      </div>
    );
  const options: SelectOption<number>[] = displays.map((display) => ({
    value: display.index,
    label: display.name,
    description: displaySize(display),
  }));
  const effective = displays.find((display) => display.index === state.effective_index);
  return (
    <div className="source-picker" data-testid="screen-source-picker">
      <LabeledSelect<number>
        label={t("device.screenSource")}
        value={shownIndex(state.effective_index, displays.map((display) => display.index))}
        options={options}
        valueText={effective ? displaySize(effective) : t("common.unknown")}
        disabled={disabled || displays.length === 0}
        onChange={onChange}
      />
    </div>
  );
}

export interface ScreenRegionPickerProps {
  state: ScreenStateDto;
  displays: readonly DisplayInfo[];
  disabled?: boolean;
  onChange(region: ScreenRegion): void;
}

const FIELDS: { key: keyof RegionFields; caption: string; min: number }[] = [
  { key: "x", caption: "X", min: 0 },
  { key: "y", caption: "Y", min: 0 },
  { key: "width", caption: "W", min: 1 },
  { key: "height", caption: "H", min: 1 },
];

export function ScreenRegionPicker({ state, displays, disabled = false, onChange }: ScreenRegionPickerProps) {
  const { t } = useI18n();
  const [fields, setFields] = useState<RegionFields>(() => initialRegionFields(state.selected_region));
  useEffect(() => {
    setFields((current) => regionFieldsAfter(current, state.effective_region, state.selected_region));
  }, [state]);

  const kind = state.effective_region.kind;
  const options: SelectOption<string>[] = REGION_KINDS.map((entry) => ({
    value: entry,
    label: t(`device.screenRegion.${entry}` as MessageKey),
  }));
  const text = regionText(state.effective_region);
  const display = displays.find((entry) => entry.index === state.effective_index);
  const sendFields = (values: RegionFields) =>
    onChange({ kind: "custom", x: values.x, y: values.y, width: Math.max(values.width, 1), height: Math.max(values.height, 1) });

  const selectArea = async () => {
    try {
      const picked = await api.selectScreenRegion({
        displayIndex: state.effective_index,
        displayWidth: display?.width ?? null,
        displayHeight: display?.height ?? null,
      });
      if (!picked || !(picked.width > 0) || !(picked.height > 0)) return;
      const values = { x: picked.x, y: picked.y, width: picked.width, height: picked.height };
      setFields(values);
      onChange({ kind: "custom", ...values });
    } catch {
      // a failed selection changes nothing
    }
  };

  return (
    <div className="source-picker region-picker" data-testid="screen-region-picker">
      <LabeledSelect<string>
        label={t("device.screenRegion")}
        value={kind}
        options={options}
        {...(text === undefined ? {} : { valueText: text })}
        disabled={disabled}
        onChange={(picked) => {
          const next = picked as RegionKind;
          if (next === "custom") onChange({ kind: "custom", ...fields });
          else onChange({ kind: next });
        }}
      />
      {kind === "custom" ? (
        <div className="region-editor">
          <div className="region-editor-row">
            <Button variant="secondary" icon={<Crosshair size={14} />} disabled={disabled} onClick={() => void selectArea()}>
              {t("device.screenRegion.selectArea")}
            </Button>
            {display ? <span className="region-display-size">{displaySize(display)}</span> : null}
          </div>
          <div className="region-fields">
            {FIELDS.map((field) => (
              <label key={field.key} className="region-field">
                <span className="region-field-caption">{field.caption}</span>
                <input
                  type="number"
                  min={field.min}
                  name={`region-${field.key}`}
                  value={fields[field.key]}
                  disabled={disabled}
                  onChange={(event) => {
                    const value = fieldNumber(event.target.value);
                    setFields((current) => ({ ...current, [field.key]: value }));
                  }}
                  onBlur={() => sendFields(fields)}
                />
              </label>
            ))}
          </div>
        </div>
      ) : null}
    </div>
  );
}

export interface AudioSourcePickerProps {
  state: AudioDeviceStateDto;
  devices: readonly AudioDeviceInfo[];
  disabled?: boolean;
  onChange(index: number): void;
}

export function AudioSourcePicker({ state, devices, disabled = false, onChange }: AudioSourcePickerProps) {
  const { t, locale } = useI18n();
  const sorted = sortedAudioDevices(devices, locale);
  const options: SelectOption<number>[] = sorted.map((device) => {
    const label = isDefaultOutput(device) ? t("device.audioDefaultOutput") : device.name;
    const Icon = device.kind === "Output" ? Volume2 : Mic;
    return {
      value: device.index,
      label,
      labelNode: (
        <span className="audio-option">
          <Icon size={16} style={{ color: device.kind === "Output" ? "var(--color-blue)" : "var(--color-mint)" }} />
          {label}
        </span>
      ),
      description: isDefaultOutput(device) ? t("device.audioDefaultOutputDesc") : device.description || t("common.unknown"),
    };
  });
  const effective = devices.find((device) => device.index === state.effective_index);
  const valueText =
    effective === undefined ? t("common.unknown") : effective.kind === "Output" ? t("device.audioKind.output") : t("device.audioKind.input");
  return (
    <div className="source-picker" data-testid="audio-source-picker">
      <LabeledSelect<number>
        label={t("device.audioSource")}
        value={shownIndex(state.effective_index, options.map((option) => option.value))}
        options={options}
        valueText={valueText}
        disabled={disabled || devices.length === 0}
        onChange={onChange}
      />
    </div>
  );
}
