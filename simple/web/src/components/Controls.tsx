// The page's form controls: a slider that reports values while dragged and once more when let go,
// a drop-down of options with descriptions, and a switch.
import { Slider as KitSlider, Switch as KitSwitch } from "@chakra-ui/react";
import type { ReactNode } from "react";

export interface SliderProps {
  label?: ReactNode;
  valueText?: ReactNode;
  valueColor?: string;
  value: number[];
  min: number;
  max: number;
  step: number;
  disabled?: boolean;
  name?: string;
  onChange?: (value: number[]) => void;
  onCommit?: (value: number[]) => void;
}

export function Slider({ label, valueText, valueColor, value, min, max, step, disabled, name, onChange, onCommit }: SliderProps) {
  return (
    <div className="control-slider" data-control={name} data-disabled={disabled ? "" : undefined}>
      {label !== undefined || valueText !== undefined ? (
        <div className="control-head">
          <span className="control-label">{label}</span>
          <span className="control-value" style={valueColor ? { color: valueColor } : undefined}>
            {valueText}
          </span>
        </div>
      ) : null}
      <KitSlider.Root
        value={value}
        min={min}
        max={max}
        step={step > 0 ? step : 1}
        disabled={disabled}
        size="sm"
        onValueChange={(details) => onChange?.(details.value)}
        onValueChangeEnd={(details) => onCommit?.(details.value)}
      >
        <KitSlider.Control>
          <KitSlider.Track bg="var(--border-strong)">
            <KitSlider.Range bg="var(--accent-color)" />
          </KitSlider.Track>
          <KitSlider.Thumbs borderColor="var(--accent-color)" bg="var(--slider-thumb-bg)" />
        </KitSlider.Control>
      </KitSlider.Root>
    </div>
  );
}

export interface SelectOption {
  value: string;
  label: string;
  description?: string;
}

export interface SelectProps {
  label: ReactNode;
  aside?: ReactNode;
  value: string;
  options: readonly SelectOption[];
  placeholder?: string;
  disabled?: boolean;
  name?: string;
  onChange: (value: string) => void;
}

/** A drop-down; the chosen option's description stands under it. */
export function Select({ label, aside, value, options, placeholder, disabled, name, onChange }: SelectProps) {
  const chosen = options.find((option) => option.value === value);
  return (
    <label className="control-select" data-control={name}>
      <span className="control-head">
        <span className="control-label">{label}</span>
        {aside !== undefined ? <span className="control-value">{aside}</span> : null}
      </span>
      <select value={chosen ? value : ""} disabled={disabled} onChange={(event) => onChange(event.target.value)}>
        {chosen ? null : (
          <option value="" disabled>
            {placeholder ?? ""}
          </option>
        )}
        {options.map((option) => (
          <option key={option.value} value={option.value}>
            {option.label}
          </option>
        ))}
      </select>
      {chosen?.description ? <span className="control-description">{chosen.description}</span> : null}
    </label>
  );
}

export function Switch({
  label,
  description,
  checked,
  disabled,
  name,
  onChange,
}: {
  label: ReactNode;
  description?: ReactNode;
  checked: boolean;
  disabled?: boolean;
  name?: string;
  onChange: (checked: boolean) => void;
}) {
  return (
    <div className="control-switch" data-control={name}>
      <div className="control-switch-text">
        <span className="control-label">{label}</span>
        {description ? <span className="control-description">{description}</span> : null}
      </div>
      <KitSwitch.Root checked={checked} disabled={disabled} onCheckedChange={(details) => onChange(details.checked)} size="sm">
        <KitSwitch.HiddenInput />
        <KitSwitch.Control bg={checked ? "var(--accent-color)" : "var(--border-strong)"}>
          <KitSwitch.Thumb />
        </KitSwitch.Control>
      </KitSwitch.Root>
    </div>
  );
}
