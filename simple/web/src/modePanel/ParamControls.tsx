// One control per effect parameter kind. Each keeps a local copy of its value that follows every
// value given from outside, reports changes while the user acts and a commit at the end.
import { ColorPicker, Portal, parseColor } from "@chakra-ui/react";
import { Pipette, Plus, X } from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import type {
  ColorParamDto,
  EffectParamDto,
  MultiColorParamDto,
  RangeSliderParamDto,
  SelectParamDto,
  SliderParamDto,
  ToggleParamDto,
} from "../api/types";
import { Select, Slider, Switch } from "../components/Controls";
import { localized } from "../devices/rules";
import { useI18n } from "../i18n";
import {
  addToHistory,
  formatRangeValue,
  formatSliderValue,
  historyGrid,
  multiColorLimits,
  normalizeColor,
  orderedRange,
  paletteSwatches,
  type ParamValue,
} from "./params";

interface ControlProps<P extends EffectParamDto> {
  param: P;
  value: unknown;
  disabled: boolean;
  onChange: (value: ParamValue) => void;
  onCommit: (value: ParamValue) => void;
}

/** A local copy of a value that follows each new value from outside. */
function useLocal<T>(outside: T): [T, (value: T) => void] {
  const [local, setLocal] = useState(outside);
  const text = JSON.stringify(outside);
  useEffect(() => setLocal(outside), [text]); // eslint-disable-line react-hooks/exhaustive-deps
  return [local, setLocal];
}

export function ParamControl(props: ControlProps<EffectParamDto>) {
  switch (props.param.type) {
    case "slider":
      return <SliderControl {...(props as ControlProps<SliderParamDto>)} />;
    case "range-slider":
      return <RangeControl {...(props as ControlProps<RangeSliderParamDto>)} />;
    case "select":
      return <SelectControl {...(props as ControlProps<SelectParamDto>)} />;
    case "toggle":
      return <ToggleControl {...(props as ControlProps<ToggleParamDto>)} />;
    case "color":
      return <ColorControl {...(props as ControlProps<ColorParamDto>)} />;
    case "multi-color":
      return <MultiColorControl {...(props as ControlProps<MultiColorParamDto>)} />;
    default:
      return <UnknownControl type={(props.param as { type: unknown }).type} />;
  }
}

function UnknownControl({ type }: { type: unknown }) {
  useEffect(() => console.warn(`No renderer found for param type: ${String(type)}`), [type]);
  return null;
}

function SliderControl({ param, value, disabled, onChange, onCommit }: ControlProps<SliderParamDto>) {
  const { locale } = useI18n();
  const [local, setLocal] = useLocal(typeof value === "number" ? value : param.default);
  return (
    <Slider
      name={`param-${param.key}`}
      label={localized(param.label, locale)}
      valueText={formatSliderValue(local, param.step)}
      value={[local]}
      min={param.min}
      max={param.max}
      step={param.step}
      disabled={disabled}
      onChange={([v]) => {
        if (v === undefined) return;
        setLocal(v);
        onChange(v);
      }}
      onCommit={([v]) => v !== undefined && onCommit(v)}
    />
  );
}

function RangeControl({ param, value, disabled, onChange, onCommit }: ControlProps<RangeSliderParamDto>) {
  const { locale } = useI18n();
  const start = Array.isArray(value) ? orderedRange(value as number[]) : orderedRange(param.default ?? [param.min, param.max]);
  const [local, setLocal] = useLocal<[number, number]>(start);
  return (
    <Slider
      name={`param-${param.key}`}
      label={localized(param.label, locale)}
      valueText={formatRangeValue(local, param.step)}
      value={local}
      min={param.min}
      max={param.max}
      step={param.step}
      disabled={disabled}
      onChange={(values) => {
        const next = orderedRange(values);
        setLocal(next);
        onChange(next);
      }}
      onCommit={(values) => onCommit(orderedRange(values))}
    />
  );
}

function SelectControl({ param, value, disabled, onCommit }: ControlProps<SelectParamDto>) {
  const { t, locale } = useI18n();
  const [local, setLocal] = useLocal(value);
  const options = param.options ?? [];
  const label = localized(param.label, locale);
  if (options.length === 0) {
    return (
      <div className="control-select" data-control={`param-${param.key}`}>
        <span className="control-label">{label}</span>
        <span className="control-description">{t("device.param.noOptions")}</span>
      </div>
    );
  }
  return (
    <Select
      name={`param-${param.key}`}
      label={label}
      aside={t(options.length > 1 ? "device.param.optionsCount" : "device.param.optionCount", { count: options.length })}
      value={local === undefined || local === null ? "" : String(local)}
      placeholder={t("device.param.selectPlaceholder")}
      disabled={disabled}
      options={options.map((option) => ({ value: String(option.value), label: localized(option.label, locale) }))}
      onChange={(text) => {
        const chosen: ParamValue = typeof local === "number" ? Number(text) : text;
        setLocal(chosen);
        onCommit(chosen);
      }}
    />
  );
}

function ToggleControl({ param, value, disabled, onCommit }: ControlProps<ToggleParamDto>) {
  const { locale } = useI18n();
  const [local, setLocal] = useLocal(value === true);
  return (
    <Switch
      name={`param-${param.key}`}
      label={localized(param.label, locale)}
      checked={local}
      disabled={disabled}
      onChange={(checked) => {
        setLocal(checked);
        onCommit(checked);
      }}
    />
  );
}

// ---- Colours ----

/** The colours picked on this page, newest first; lost when the page reloads. */
let pageHistory: string[] = [];

const PALETTE = paletteSwatches();
const SWATCH = 22;

interface EyeDropperLike {
  open: () => Promise<{ sRGBHex: string }>;
}

function eyeDropper(): EyeDropperLike | null {
  const ctor = (globalThis as { EyeDropper?: new () => EyeDropperLike }).EyeDropper;
  return typeof ctor === "function" ? new ctor() : null;
}

const hasEyeDropper = () => typeof (globalThis as { EyeDropper?: unknown }).EyeDropper === "function";

function ColorControl({ param, value, disabled, onChange, onCommit }: ControlProps<ColorParamDto>) {
  const { t, locale } = useI18n();
  const [local, setLocal] = useLocal(normalizeColor(value));
  const [history, setHistory] = useState<string[]>(() => [...pageHistory]);
  const room = useRef<HTMLDivElement>(null);
  const [grid, setGrid] = useState({ columns: 4, rows: 4 });
  useLayoutEffect(() => {
    const element = room.current;
    if (!element || typeof ResizeObserver === "undefined") return;
    const measure = () => setGrid(historyGrid(element.clientWidth, element.clientHeight));
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  const pick = (color: string, remember: boolean) => {
    setLocal(color);
    if (remember) {
      pageHistory = addToHistory(pageHistory, color);
      setHistory((current) => addToHistory(current, color));
    }
    onChange(color);
    onCommit(color);
  };
  const fromScreen = async () => {
    const dropper = eyeDropper();
    if (!dropper) return;
    try {
      const result = await dropper.open();
      pick(result.sRGBHex.toLowerCase(), true);
    } catch {
      // cancelled or refused: nothing picked
    }
  };
  const same = (a: string) => a.toLowerCase() === local.toLowerCase();
  const rows = [...new Set(PALETTE.map((swatch) => swatch.row))];
  const cells = grid.columns * grid.rows;

  return (
    <div className={`color-control${disabled ? " disabled" : ""}`} data-control={`param-${param.key}`}>
      <div className="control-head">
        <span className="control-label">{localized(param.label, locale)}</span>
        <span className="control-value color-value">
          <span className="color-dot" style={{ background: local }} />
          {local}
        </span>
      </div>
      <div className="color-body">
        <div className="hex-palette" role="listbox">
          {rows.map((row) => (
            <div className="hex-row" key={row}>
              {PALETTE.filter((swatch) => swatch.row === row).map((swatch) => (
                <button
                  type="button"
                  key={`${swatch.row}:${swatch.column}`}
                  className={`hex-swatch${same(swatch.color) ? " selected" : ""}`}
                  style={{ background: swatch.color, width: SWATCH, height: SWATCH }}
                  aria-label={swatch.color}
                  data-color={swatch.color}
                  onClick={() => pick(swatch.color, true)}
                />
              ))}
            </div>
          ))}
        </div>
        <div className="color-history">
          <div className="color-history-head">
            <span>{t("device.color.recent")}</span>
            {hasEyeDropper() ? (
              <button type="button" className="icon-button" aria-label={t("device.color.pickFromScreen")} onClick={() => void fromScreen()}>
                <Pipette size={14} />
              </button>
            ) : null}
          </div>
          <div className="color-history-room" ref={room}>
            <div className="color-history-grid" style={{ gridTemplateColumns: `repeat(${grid.columns}, 20px)` }}>
              {Array.from({ length: cells }, (_, i) => {
                const color = history[i];
                return color ? (
                  <button
                    type="button"
                    key={i}
                    className={`history-cell${same(color) ? " selected" : ""}`}
                    style={{ background: color }}
                    aria-label={color}
                    onClick={() => pick(color, false)}
                  />
                ) : (
                  <span key={i} className="history-cell empty" />
                );
              })}
            </div>
          </div>
        </div>
      </div>
    </div>
  );
}

const upperHex = (hex: string) => `#${hex.replace(/^#/, "").slice(0, 6).toUpperCase()}`;

function MultiColorControl({ param, value, disabled, onChange, onCommit }: ControlProps<MultiColorParamDto>) {
  const { t, locale } = useI18n();
  const start = Array.isArray(value) ? (value as unknown[]).filter((v): v is string => typeof v === "string") : (param.default ?? []);
  const [local, setLocal] = useLocal<string[]>(start);
  const limits = multiColorLimits(param, local.length, !disabled);
  const replaced = (index: number, color: string) => local.map((entry, i) => (i === index ? color : entry));

  return (
    <div className={`multi-color${disabled ? " disabled" : ""}`} data-control={`param-${param.key}`}>
      <div className="control-head">
        <span className="control-label">{localized(param.label, locale)}</span>
      </div>
      <div className="multi-color-list">
        {local.map((color, index) => (
          <div className="multi-color-item" key={index}>
            <ColorPicker.Root
              value={safeParse(color)}
              format="rgba"
              onValueChange={(details) => {
                const next = replaced(index, upperHex(details.value.toString("hex")));
                setLocal(next);
                onChange(next);
              }}
              onValueChangeEnd={(details) => {
                const next = replaced(index, upperHex(details.value.toString("hex")));
                setLocal(next);
                onCommit(next);
              }}
              positioning={{ placement: "bottom-start" }}
            >
              <ColorPicker.Control>
                <ColorPicker.Trigger
                  className="multi-color-swatch"
                  aria-label={t("device.color.edit", { index: index + 1 })}
                  style={{ background: color }}
                />
              </ColorPicker.Control>
              <Portal>
                <ColorPicker.Positioner>
                  <ColorPicker.Content bg="var(--bg-popover)">
                    <ColorPicker.Area />
                    <ColorPicker.ChannelSlider channel="hue" />
                    <div style={{ display: "flex", gap: 8, alignItems: "center" }}>
                      <ColorPicker.EyeDropperTrigger disabled={!hasEyeDropper()} aria-label={t("device.color.pickFromScreen")} asChild>
                        <button type="button" className="icon-button">
                          <Pipette size={14} />
                        </button>
                      </ColorPicker.EyeDropperTrigger>
                      <ColorPicker.ChannelInput channel="hex" className="hex-input" />
                    </div>
                  </ColorPicker.Content>
                </ColorPicker.Positioner>
              </Portal>
            </ColorPicker.Root>
            {limits.canRemove ? (
              <button
                type="button"
                className="multi-color-remove"
                aria-label={t("device.color.remove", { index: index + 1 })}
                onClick={() => {
                  const next = local.filter((_, i) => i !== index);
                  setLocal(next);
                  onCommit(next);
                }}
              >
                <X size={10} />
              </button>
            ) : null}
          </div>
        ))}
        <button
          type="button"
          className="btn btn-secondary multi-color-add"
          style={{ visibility: limits.canAdd ? "visible" : "hidden" }}
          disabled={!limits.canAdd}
          onClick={() => {
            const next = [...local, local[local.length - 1] ?? "#ffffff"];
            setLocal(next);
            onCommit(next);
          }}
        >
          <Plus size={14} />
          {t("device.color.add")}
        </button>
      </div>
    </div>
  );
}

function safeParse(color: string) {
  try {
    return parseColor(color);
  } catch {
    return parseColor("#ffffff");
  }
}
