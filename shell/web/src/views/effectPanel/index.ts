export { EffectPanel, type EffectPanelProps } from "./EffectPanel";
export { EditLedsSlot, type EditLedsSlotProps } from "./EditLedsSlot";
