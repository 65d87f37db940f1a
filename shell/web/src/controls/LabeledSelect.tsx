import { createListCollection, Portal, Select } from "@chakra-ui/react";
import { useMemo, type ReactNode } from "react";
import { useI18n } from "../api";
import { pickedSelectValue } from "./values";

export interface SelectOption<V extends string | number = string | number> {
  value: V;
  label: string;
  labelNode?: ReactNode;
  description?: string;
}

export interface LabeledSelectProps<V extends string | number> {
  value: V;
  options: readonly SelectOption<V>[];
  label?: ReactNode;
  valueText?: ReactNode;
  onChange(value: V): void;
  disabled?: boolean;
  placeholder?: string;
  portalled?: boolean;
}

interface KitItem {
  value: string;
  label: string;
  option: SelectOption;
}

/** A single-choice select; option values go to the kit as text and come back typed like `value`. */
export function LabeledSelect<V extends string | number>({
  value,
  options,
  label,
  valueText,
  onChange,
  disabled = false,
  placeholder,
  portalled = true,
}: LabeledSelectProps<V>) {
  const { t } = useI18n();
  const collection = useMemo(
    () =>
      createListCollection<KitItem>({
        items: options.map((option) => ({ value: String(option.value), label: option.label, option })),
      }),
    [options],
  );
  const showHeader = label !== undefined || valueText !== undefined;

  return (
    <Select.Root
      className="labeled-select"
      collection={collection}
      value={[String(value)]}
      disabled={disabled}
      positioning={{ sameWidth: true }}
      onValueChange={(details) => {
        const picked = pickedSelectValue(details.value, value);
        if (picked !== undefined) onChange(picked as V);
      }}
    >
      <Select.HiddenSelect />
      {showHeader ? (
        <div className="labeled-select-header">
          {label !== undefined ? <Select.Label className="labeled-select-label">{label}</Select.Label> : <span />}
          {valueText !== undefined ? <span className="labeled-select-value">{valueText}</span> : null}
        </div>
      ) : null}
      <Select.Control>
        <Select.Trigger className="labeled-select-trigger">
          <Select.ValueText placeholder={placeholder ?? t("common.selectPlaceholder")} />
          <Select.IndicatorGroup>
            <Select.Indicator />
          </Select.IndicatorGroup>
        </Select.Trigger>
      </Select.Control>
      <Portal disabled={!portalled}>
        <Select.Positioner>
          <Select.Content className="labeled-select-content">
            {collection.items.map((item) => (
              <Select.Item key={item.value} item={item} className="labeled-select-item">
                <span className="labeled-select-item-text">
                  <Select.ItemText>{item.option.labelNode ?? item.label}</Select.ItemText>
                  {item.option.description !== undefined ? (
                    <span className="labeled-select-item-description">{item.option.description}</span>
                  ) : null}
                </span>
                <Select.ItemIndicator />
              </Select.Item>
            ))}
          </Select.Content>
        </Select.Positioner>
      </Portal>
    </Select.Root>
  );
}
