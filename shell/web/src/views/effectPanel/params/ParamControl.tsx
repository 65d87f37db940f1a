import { ChevronDown } from "lucide-react";
import { useEffect, useState, type KeyboardEvent } from "react";
import { resolveLocalizedText, useI18n, type EffectDto, type EffectParamDto } from "../../../api";
import { LabeledSelect, LabeledSlider, Switch } from "../../../controls";
import { ColorListEditor } from "./ColorListEditor";
import { ColorPickerField } from "./ColorPickerField";
import { collapseKey, optionCountText, paramSections, rangeText, sliderText, type ParamValue, type ParamValues } from "./paramRules";

export interface ParamControlProps {
  param: EffectParamDto;
  value: unknown;
  disabled: boolean;
  onChange(value: ParamValue): void;
  onCommit(value: ParamValue): void;
}

const asNumber = (value: unknown, fallback: number) => (typeof value === "number" && Number.isFinite(value) ? value : fallback);

function asPair(value: unknown, fallback: [number, number]): [number, number] {
  if (Array.isArray(value) && value.length === 2 && typeof value[0] === "number" && typeof value[1] === "number")
    return [value[0], value[1]];
  return fallback;
}

const asStrings = (value: unknown, fallback: string[]) =>
  Array.isArray(value) && value.every((entry) => typeof entry === "string") ? (value as string[]) : fallback;

/** The control of one parameter, chosen by its type, with a local copy of the value. */
export function ParamControl({ param, value, disabled, onChange, onCommit }: ParamControlProps) {
  const { locale } = useI18n();
  const [local, setLocal] = useState<unknown>(value);
  useEffect(() => setLocal(value), [value]);
  const change = (next: ParamValue) => {
    setLocal(next);
    onChange(next);
  };
  const commit = (next: ParamValue) => {
    setLocal(next);
    onCommit(next);
  };
  const label = resolveLocalizedText(param.label, locale);
  const unknownType = !["slider", "range-slider", "select", "toggle", "color", "multi-color"].includes(param.type);
  useEffect(() => {
    if (unknownType) console.warn(`No renderer found for param type: ${String(param.type)}`);
  }, [unknownType, param.type]);

  switch (param.type) {
    case "slider": {
      const shown = asNumber(local, param.default);
      return (
        <LabeledSlider
          label={label}
          value={shown}
          min={param.min}
          max={param.max}
          step={param.step}
          disabled={disabled}
          valueText={sliderText(shown, param.step)}
          onChange={change}
          onCommit={commit}
        />
      );
    }
    case "range-slider": {
      const shown = asPair(local, param.default);
      return (
        <LabeledSlider<[number, number]>
          label={label}
          value={shown}
          min={param.min}
          max={param.max}
          step={param.step}
          disabled={disabled}
          valueText={rangeText(shown, param.step)}
          onChange={change}
          onCommit={commit}
        />
      );
    }
    case "select": {
      if (param.options.length === 0) return <div className="select-renderer-empty">No options available.</div>;
      const options = param.options.map((option) => ({ value: option.value, label: resolveLocalizedText(option.label, locale) }));
      return (
        <LabeledSelect<number>
          label={label}
          value={asNumber(local, param.default)}
          options={options}
          disabled={disabled}
          valueText={optionCountText(options.length)}
          onChange={commit}
        />
      );
    }
    case "toggle":
      return (
        <Switch
          label={label}
          checked={typeof local === "boolean" ? local : param.default === true}
          disabled={disabled}
          onChange={commit}
        />
      );
    case "color":
      return (
        <ColorPickerField
          label={label}
          value={typeof local === "string" ? local : param.default}
          disabled={disabled}
          onChange={change}
          onCommit={commit}
        />
      );
    case "multi-color":
      return (
        <ColorListEditor
          label={label}
          value={asStrings(local, param.default)}
          disabled={disabled}
          fixedCount={param.fixedCount}
          minCount={param.minCount}
          maxCount={param.maxCount}
          onChange={change}
          onCommit={commit}
        />
      );
    default:
      return null;
  }
}

export interface ParamSectionsViewProps {
  effect: EffectDto;
  values: ParamValues;
  collapsed: Record<string, boolean>;
  onToggleGroup(key: string): void;
  onChange(key: string, value: ParamValue): void;
  onCommit(key: string, value: ParamValue): void;
}

/** The shown effect's parameters in their sections, with collapsible group headings. */
export function ParamSectionsView({ effect, values, collapsed, onToggleGroup, onChange, onCommit }: ParamSectionsViewProps) {
  const { locale } = useI18n();
  const sections = paramSections(effect, values);
  return (
    <div className="param-sections">
      {sections.map((section) => {
        const key = section.group ? collapseKey(effect.id, section.group.raw) : null;
        const isCollapsed = key !== null && collapsed[key] === true;
        const toggle = () => {
          if (key !== null) onToggleGroup(key);
        };
        return (
          <section key={section.key} className="param-section" data-section={section.key}>
            {section.group ? (
              <div
                className={`param-group-heading${isCollapsed ? " is-collapsed" : ""}`}
                role="button"
                tabIndex={0}
                aria-expanded={!isCollapsed}
                onClick={toggle}
                onKeyDown={(event: KeyboardEvent) => {
                  if (event.key === "Enter" || event.key === " ") {
                    event.preventDefault();
                    toggle();
                  }
                }}
              >
                <span className="param-group-title">{resolveLocalizedText(section.group, locale)}</span>
                <span className="param-group-line" />
                <ChevronDown size={14} className="param-group-chevron" />
              </div>
            ) : null}
            {/* A collapsed group takes no focus: its controls are out of reach until it opens. */}
            <div className={`param-section-body${isCollapsed ? " is-collapsed" : ""}`} aria-hidden={isCollapsed} inert={isCollapsed}>
              <div className="param-section-inner">
                {section.items.map((item) => (
                  <div key={item.param.key} className="param-item" data-param-key={item.param.key}>
                    <ParamControl
                      param={item.param}
                      value={item.value}
                      disabled={item.disabled}
                      onChange={(value) => onChange(item.param.key, value)}
                      onCommit={(value) => onCommit(item.param.key, value)}
                    />
                  </div>
                ))}
              </div>
            </div>
          </section>
        );
      })}
    </div>
  );
}
