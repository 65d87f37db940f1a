// The values of effect parameters that both pages keep while a scope is shown: only a number, a
// flag, a text, a pair of numbers (a range) or a list of texts (colours) counts as one, each kept
// under "<effect id>:<parameter key>".

export type ParamValue = number | boolean | string | [number, number] | string[];

export const paramValueKey = (effectId: string, key: string) => `${effectId}:${key}`;

/** Whether a value of the core's record is one the pages keep. */
export function isParamValue(value: unknown): value is ParamValue {
  if (typeof value === "number" || typeof value === "boolean" || typeof value === "string") return true;
  if (!Array.isArray(value)) return false;
  if (value.length === 2 && value.every((entry) => typeof entry === "number")) return true;
  return value.every((entry) => typeof entry === "string");
}

/** The parameter values of the effective effect from the core's record, under their keys. */
export function paramValuesFrom(
  effectId: string | null | undefined,
  params: Record<string, unknown> | null | undefined,
): Map<string, ParamValue> {
  const values = new Map<string, ParamValue>();
  if (!effectId || !params || typeof params !== "object") return values;
  for (const [key, value] of Object.entries(params)) if (isParamValue(value)) values.set(paramValueKey(effectId, key), value);
  return values;
}
