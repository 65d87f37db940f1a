export { Button, type ButtonProps, type ButtonVariant } from "./Button";
export { HintTooltip, type HintTooltipProps } from "./HintTooltip";
export { LabeledSelect, type LabeledSelectProps, type SelectOption } from "./LabeledSelect";
export { LabeledSlider, type LabeledSliderProps } from "./LabeledSlider";
export { Menu, MenuPanel, type MenuPanelProps } from "./Menu";
export { lookupIcon, NamedIcon, type NamedIconProps } from "@velkora/web-core/controls/NamedIcon";
export { Ripple, RippleCard, type RippleCardProps, type RippleHandle } from "./RippleCard";
export { Switch, type SwitchProps } from "./Switch";
export { pickedSelectValue, sliderValueFromKit, sliderValueText, type SliderValue } from "./values";
