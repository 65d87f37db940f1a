// The check of the message catalogue: the eight locales, the same 210 keys in every table, and in
// every text the placeholders of its English text.
export const EXPECTED_LOCALES = ["de", "en-US", "es", "fr", "ru", "tr", "zh-CN", "zh-TW"] as const;
export const EXPECTED_KEY_COUNT = 210;

type Tables = Readonly<Record<string, Readonly<Record<string, string>>>>;

/** The placeholder names of a text, each once, sorted. */
export function placeholdersOf(text: string): string[] {
  const names = new Set<string>();
  for (const match of text.matchAll(/\{([^{}]*)\}/g)) names.add((match[1] ?? "").trim());
  return [...names].sort();
}

/** Every fault of the catalogue as one line of text; an empty list when it is sound. */
export function checkCatalogue(tables: Tables, reference = "en-US"): string[] {
  const problems: string[] = [];
  const codes = Object.keys(tables).sort();
  if (codes.join(",") !== EXPECTED_LOCALES.join(",")) {
    problems.push(`locales are ${codes.join(", ")}, expected ${EXPECTED_LOCALES.join(", ")}`);
  }
  const en = tables[reference];
  if (en === undefined) return [...problems, `no ${reference} table`];
  const keys = Object.keys(en);
  if (keys.length !== EXPECTED_KEY_COUNT) problems.push(`${reference} has ${keys.length} keys, expected ${EXPECTED_KEY_COUNT}`);
  for (const code of codes) {
    const table = tables[code] ?? {};
    for (const key of keys) {
      const text = table[key];
      if (typeof text !== "string") {
        problems.push(`${code}: missing ${key}`);
        continue;
      }
      if (text.trim() === "") problems.push(`${code}: ${key} is empty`);
      const want = placeholdersOf(en[key] ?? "").join(",");
      const have = placeholdersOf(text).join(",");
      if (want !== have) problems.push(`${code}: ${key} has placeholders {${have}}, expected {${want}}`);
    }
    for (const key of Object.keys(table)) {
      if (!Object.prototype.hasOwnProperty.call(en, key)) problems.push(`${code}: unknown key ${key}`);
    }
  }
  return problems;
}
