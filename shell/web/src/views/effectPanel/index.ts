export { EffectPanel, type EffectPanelProps } from "./EffectPanel";
