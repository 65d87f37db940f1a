import { ColorPicker, Portal } from "@chakra-ui/react";
import { Plus, X } from "lucide-react";
import { useState, type ReactNode } from "react";
import { useI18n } from "../../../api";
import { ColorArea, EyeDropperButton, HexInput, HueSlider, useLocalColor } from "./ColorPickerField";
import { colorHex, type KitColor } from "./colorText";
import { colorListRules } from "./paramRules";

export interface ColorSwatchEditorProps {
  index: number;
  value: string;
  disabled: boolean;
  canRemove: boolean;
  onChange(color: string): void;
  onCommit(color: string): void;
  onRemove(): void;
}

/** One colour of a list: a swatch that opens the picker, with a remove button on hover. */
export function ColorSwatchEditor({ index, value, disabled, canRemove, onChange, onCommit, onRemove }: ColorSwatchEditorProps) {
  const { t } = useI18n();
  const [color, setColor] = useLocalColor(value);
  const [open, setOpen] = useState(false);
  const commit = (picked: KitColor) => {
    setColor(picked);
    onCommit(colorHex(picked));
  };
  return (
    <div className={`color-swatch-editor${disabled ? " is-disabled" : ""}`}>
      <ColorPicker.Root
        value={color}
        disabled={disabled}
        format="hsba"
        open={open}
        lazyMount
        unmountOnExit
        onOpenChange={(details) => setOpen(details.open)}
        onValueChange={(details) => {
          setColor(details.value);
          onChange(colorHex(details.value));
        }}
        onValueChangeEnd={(details) => commit(details.value)}
      >
        <ColorPicker.HiddenInput />
        <ColorPicker.Trigger className="color-swatch-trigger" aria-label={`Edit color ${index + 1}`}>
          <span className="color-swatch-fill" style={{ background: colorHex(color) }} />
        </ColorPicker.Trigger>
        <Portal>
          <ColorPicker.Positioner>
            <ColorPicker.Content className="color-picker-popover">
              <ColorArea />
              <div className="color-picker-row">
                <EyeDropperButton
                  disabled={disabled}
                  onPick={(picked) => {
                    setColor(picked);
                    onChange(colorHex(picked));
                  }}
                />
                <HueSlider />
              </div>
              <HexInput color={color} disabled={disabled} onConfirm={commit} label={`Hex color ${index + 1}`} />
            </ColorPicker.Content>
          </ColorPicker.Positioner>
        </Portal>
      </ColorPicker.Root>
      {canRemove ? (
        <button
          type="button"
          className="color-swatch-remove"
          aria-label={t("device.colorRemove", { id: index + 1 })}
          onClick={(event) => {
            event.stopPropagation();
            onRemove();
          }}
        >
          <X size={10} />
        </button>
      ) : null}
    </div>
  );
}

export interface ColorListEditorProps {
  value: readonly string[];
  label?: ReactNode;
  onChange(list: string[]): void;
  onCommit(list: string[]): void;
  disabled?: boolean;
  fixedCount?: number | undefined;
  minCount?: number | undefined;
  maxCount?: number | undefined;
}

/** A list of colours with add and remove within the parameter's count limits. */
export function ColorListEditor({
  value,
  label,
  onChange,
  onCommit,
  disabled = false,
  fixedCount,
  minCount,
  maxCount,
}: ColorListEditorProps) {
  const { t } = useI18n();
  const { canAdd, canRemove } = colorListRules(value.length, { fixedCount, minCount, maxCount }, disabled);
  const replaced = (index: number, color: string) => value.map((entry, i) => (i === index ? color : entry));
  return (
    <div className="color-list-editor">
      <div className="color-list-header">
        <span className="param-label">{label}</span>
        {canAdd ? (
          <button
            type="button"
            className="btn-icon color-list-add"
            aria-label={t("device.colorAdd")}
            onClick={() => onCommit([...value, value.at(-1) ?? "#ffffff"])}
          >
            <Plus size={14} />
          </button>
        ) : null}
      </div>
      <div className="color-list-entries">
        {value.map((entry, index) => (
          <ColorSwatchEditor
            key={index}
            index={index}
            value={entry}
            disabled={disabled}
            canRemove={canRemove}
            onChange={(color) => onChange(replaced(index, color))}
            onCommit={(color) => onCommit(replaced(index, color))}
            onRemove={() => onCommit(value.filter((_, i) => i !== index))}
          />
        ))}
      </div>
    </div>
  );
}
