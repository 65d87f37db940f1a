import { Slider } from "@chakra-ui/react";
import { useRef, type ReactNode } from "react";
import { sliderValueFromKit, sliderValueText, type SliderValue } from "./values";

type KitRootProps = Omit<
  Slider.RootProps,
  "value" | "defaultValue" | "onChange" | "min" | "max" | "step" | "onValueChange" | "onValueChangeEnd" | "size" | "variant" | "thumbAlignment" | "children"
>;

export interface LabeledSliderProps<T extends SliderValue> extends KitRootProps {
  label?: ReactNode;
  value: T;
  min: number;
  max: number;
  step?: number;
  onChange?(value: T): void;
  onCommit?(value: T): void;
  valueText?: string | null;
  formatValue?(value: T): string;
  size?: Slider.RootProps["size"];
  variant?: Slider.RootProps["variant"];
  thumbAlignment?: Slider.RootProps["thumbAlignment"];
}

/** A slider, or a range slider when `value` is a pair; live changes go to `onChange`, the end of a change to `onCommit`. */
export function LabeledSlider<T extends SliderValue>({
  label,
  value,
  min,
  max,
  step = 1,
  onChange,
  onCommit,
  valueText,
  formatValue,
  size = "sm",
  variant = "solid",
  thumbAlignment = "center",
  ...rest
}: LabeledSliderProps<T>) {
  const isRange = Array.isArray(value);
  const kitValue = isRange ? [value[0], value[1]] : [value as number];
  const text = sliderValueText(value, valueText, formatValue as ((value: SliderValue) => string) | undefined);
  const read = (values: number[]) => sliderValueFromKit(values, min, isRange) as T;
  // The kit reports the end of a change from its value as the owner last rendered it, which
  // after a keyboard step is still the value before the step; the commit takes the last value
  // reported during the change instead.
  const lastChange = useRef<number[] | null>(null);

  return (
    <Slider.Root
      {...rest}
      className="labeled-slider"
      value={kitValue}
      min={min}
      max={max}
      step={step}
      size={size}
      variant={variant}
      thumbAlignment={thumbAlignment}
      onValueChange={(details) => {
        lastChange.current = details.value;
        onChange?.(read(details.value));
      }}
      onValueChangeEnd={(details) => {
        const final = lastChange.current ?? details.value;
        lastChange.current = null;
        onCommit?.(read(final));
      }}
    >
      {label !== undefined || text !== null ? (
        <div className="labeled-slider-header">
          {label !== undefined ? <Slider.Label>{label}</Slider.Label> : <span />}
          {text !== null ? <span className="labeled-slider-value">{text}</span> : null}
        </div>
      ) : null}
      <Slider.Control>
        <Slider.Track>
          <Slider.Range />
        </Slider.Track>
        <Slider.Thumbs />
      </Slider.Control>
    </Slider.Root>
  );
}
