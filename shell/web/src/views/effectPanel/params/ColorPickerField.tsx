import { ColorPicker, Portal } from "@chakra-ui/react";
import { Pipette } from "lucide-react";
import { useEffect, useState, type ReactNode } from "react";
import { useI18n } from "../../../api";
import { addToColorHistory, colorHex, parseColorText, readColorHistory, type KitColor } from "./colorText";

interface EyeDropperResult {
  sRGBHex: string;
}
interface EyeDropperService {
  open(): Promise<EyeDropperResult>;
}
type EyeDropperConstructor = new () => EyeDropperService;

function eyeDropper(): EyeDropperConstructor | undefined {
  return (globalThis as { EyeDropper?: EyeDropperConstructor }).EyeDropper;
}

/** A local colour that follows the given text whenever its hexadecimal form changes. */
export function useLocalColor(value: unknown): [KitColor, (color: KitColor) => void] {
  const [color, setColor] = useState(() => parseColorText(value));
  const given = colorHex(parseColorText(value));
  useEffect(() => {
    setColor((current) => (colorHex(current) === given ? current : parseColorText(given)));
  }, [given]);
  return [color, setColor];
}

interface HexInputProps {
  color: KitColor;
  disabled: boolean;
  onConfirm(color: KitColor): void;
  label: string;
}

/** The hexadecimal text of a colour; Enter or leaving the field confirms it. */
export function HexInput({ color, disabled, onConfirm, label }: HexInputProps) {
  const hex = colorHex(color);
  const [text, setText] = useState(hex);
  useEffect(() => setText(hex), [hex]);
  const confirm = () => {
    const parsed = parseColorText(text);
    setText(colorHex(parsed));
    onConfirm(parsed);
  };
  return (
    <input
      className="color-hex-input"
      aria-label={label}
      value={text}
      disabled={disabled}
      spellCheck={false}
      onChange={(event) => setText(event.target.value)}
      onKeyDown={(event) => {
        if (event.key === "Enter") confirm();
      }}
      onBlur={confirm}
    />
  );
}

interface EyeDropperButtonProps {
  disabled: boolean;
  onPick(color: KitColor): void;
}

export function EyeDropperButton({ disabled, onPick }: EyeDropperButtonProps) {
  const { t } = useI18n();
  const Service = eyeDropper();
  return (
    <button
      type="button"
      className="color-eye-dropper"
      aria-label={t("device.colorPickScreen")}
      disabled={disabled || Service === undefined}
      onClick={() => {
        if (Service === undefined) return;
        new Service().open().then(
          (result) => onPick(parseColorText(result.sRGBHex)),
          () => undefined,
        );
      }}
    >
      <Pipette size={14} />
    </button>
  );
}

export function ColorArea() {
  return (
    <>
      <ColorPicker.Area className="color-area">
        <ColorPicker.AreaBackground />
        <ColorPicker.AreaThumb />
      </ColorPicker.Area>
    </>
  );
}

export function HueSlider() {
  return (
    <ColorPicker.ChannelSlider channel="hue" className="color-hue">
      <ColorPicker.ChannelSliderTrack />
      <ColorPicker.ChannelSliderThumb />
    </ColorPicker.ChannelSlider>
  );
}

export interface ColorPickerFieldProps {
  value: string;
  label?: ReactNode;
  onChange(color: string): void;
  onCommit(color: string): void;
  disabled?: boolean;
}

/** A colour parameter: hexadecimal text, a swatch with the picker popover and the recent colours. */
export function ColorPickerField({ value, label, onChange, onCommit, disabled = false }: ColorPickerFieldProps) {
  const [color, setColor] = useLocalColor(value);
  const [history, setHistory] = useState<string[]>(() => readColorHistory());
  const commit = (picked: KitColor) => {
    const hex = colorHex(picked);
    setColor(picked);
    onCommit(hex);
    setHistory(addToColorHistory(hex));
  };

  return (
    <ColorPicker.Root
      className="color-picker-field"
      value={color}
      disabled={disabled}
      format="hsba"
      onValueChange={(details) => {
        setColor(details.value);
        onChange(colorHex(details.value));
      }}
      onValueChangeEnd={(details) => commit(details.value)}
    >
      <ColorPicker.HiddenInput />
      {label !== undefined ? <ColorPicker.Label className="param-label">{label}</ColorPicker.Label> : null}
      <ColorPicker.Control className="color-picker-control">
        <HexInput color={color} disabled={disabled} onConfirm={commit} label={typeof label === "string" ? label : "Hex color"} />
        <ColorPicker.Trigger className="color-picker-trigger" data-testid="color-picker-trigger">
          <ColorPicker.ValueSwatch />
        </ColorPicker.Trigger>
      </ColorPicker.Control>
      <Portal>
        <ColorPicker.Positioner>
          <ColorPicker.Content className="color-picker-popover">
            <ColorArea />
            <HueSlider />
            <div className="color-picker-row">
              <EyeDropperButton
                disabled={disabled}
                onPick={(picked) => {
                  setColor(picked);
                  onChange(colorHex(picked));
                }}
              />
              {history.map((entry) => (
                <button
                  key={entry}
                  type="button"
                  className="color-history-swatch"
                  aria-label={`Select ${entry}`}
                  style={{ background: entry }}
                  disabled={disabled}
                  onClick={() => {
                    setColor(parseColorText(entry));
                    onChange(entry);
                    onCommit(entry);
                    setHistory(addToColorHistory(entry));
                  }}
                />
              ))}
            </div>
          </ColorPicker.Content>
        </ColorPicker.Positioner>
      </Portal>
    </ColorPicker.Root>
  );
}
