// How the shared controls turn what the kit reports into the values their callers get.

/**
 * The value picked in a select, typed like the current value: a number when the current value
 * is a number, else the text. A change that leaves nothing selected gives undefined.
 */
export function pickedSelectValue(
  picked: readonly string[],
  current: string | number,
): string | number | undefined {
  const first = picked[0];
  if (first === undefined) return undefined;
  return typeof current === "number" ? Number(first) : first;
}

export type SliderValue = number | [number, number];

/**
 * The value a slider reports from the kit's list: for a single slider its first entry (or `min`
 * when there is none); for a range the pair, a missing low end read as `min` and a missing high
 * end as the low one, lower number first.
 */
export function sliderValueFromKit(values: readonly number[], min: number, isRange: boolean): SliderValue {
  const low = values[0] ?? min;
  if (!isRange) return low;
  const high = values[1] ?? low;
  return low <= high ? [low, high] : [high, low];
}

/**
 * The value text beside a slider's label: `valueText` when given (null shows none), else
 * `formatValue(value)`, else "low - high" for a range, else the number.
 */
export function sliderValueText(
  value: SliderValue,
  valueText: string | null | undefined,
  formatValue: ((value: SliderValue) => string) | undefined,
): string | null {
  if (valueText !== undefined) return valueText;
  if (formatValue !== undefined) return formatValue(value);
  return Array.isArray(value) ? `${value[0]} - ${value[1]}` : String(value);
}
