// Checks the message catalogue: every table holds exactly the keys of the English table, each
// text with the placeholders of its English text, and the texts that must read the same way in
// every language do. Run it with `npx vite-node scripts/check-messages.ts`; the catalogue test
// runs the same check.
import { catalogue, defaultLocale } from "../src/messages/index";

type Tables = Readonly<Record<string, Readonly<Record<string, string>>>>;

export const expectedLocales = ["de", "en-US", "es", "fr", "ru", "tr", "zh-CN", "zh-TW"];
export const expectedKeyCount = 418;
export const expectedPlaceholderKeyCount = 55;

/** Keys per namespace (the first word of a key). */
export const expectedNamespaceSizes: Readonly<Record<string, number>> = {
  nav: 2,
  common: 13,
  device: 54,
  sidebar: 35,
  startup: 11,
  home: 7,
  ledEdit: 19,
  ledAdd: 33,
  ledPresetSave: 21,
  matrix: 14,
  settings: 91,
  plugins: 109,
  windowClose: 8,
  app: 1,
};

export const placeholderNames = new Set([
  "name", "count", "version", "total", "message", "succeeded", "failed", "completed", "id",
  "owners", "max", "min", "query", "date", "detail", "sn", "width", "height", "size", "pluginId",
]);

export const emptyKeys = new Set(["plugins.import.progress.retryPolicy.none"]);

/** The placeholder names of a text, each once, sorted. */
export function placeholdersOf(text: string): string[] {
  const names = new Set<string>();
  for (const match of text.matchAll(/\{([A-Za-z0-9_]+)\}/g)) names.add(match[1] as string);
  return [...names].sort();
}

/** Every fault of the catalogue as one line of text; an empty list when it is sound. */
export function checkMessages(tables: Tables, reference = defaultLocale): string[] {
  const problems: string[] = [];
  const codes = Object.keys(tables).sort();
  if (codes.join(",") !== expectedLocales.join(","))
    problems.push(`locales are ${codes.join(", ")}, expected ${expectedLocales.join(", ")}`);
  const en = tables[reference];
  if (en === undefined) return [...problems, `no ${reference} table`];

  const keys = Object.keys(en);
  if (keys.length !== expectedKeyCount)
    problems.push(`${reference} has ${keys.length} keys, expected ${expectedKeyCount}`);
  const sizes: Record<string, number> = {};
  for (const key of keys) {
    const namespace = key.split(".")[0] as string;
    sizes[namespace] = (sizes[namespace] ?? 0) + 1;
  }
  for (const [namespace, size] of Object.entries(expectedNamespaceSizes))
    if (sizes[namespace] !== size)
      problems.push(`namespace ${namespace} has ${sizes[namespace] ?? 0} keys, expected ${size}`);
  for (const namespace of Object.keys(sizes))
    if (!(namespace in expectedNamespaceSizes)) problems.push(`unexpected namespace ${namespace}`);

  const withPlaceholders = keys.filter((key) => placeholdersOf(en[key] as string).length > 0);
  if (withPlaceholders.length !== expectedPlaceholderKeyCount)
    problems.push(
      `${withPlaceholders.length} keys carry placeholders, expected ${expectedPlaceholderKeyCount}`,
    );
  for (const key of withPlaceholders)
    for (const name of placeholdersOf(en[key] as string))
      if (!placeholderNames.has(name)) problems.push(`${key}: unknown placeholder {${name}}`);

  for (const code of codes) {
    const table = tables[code] as Readonly<Record<string, string>>;
    for (const key of keys) {
      if (!Object.prototype.hasOwnProperty.call(table, key)) {
        problems.push(`${code}: missing ${key}`);
        continue;
      }
      const text = table[key];
      if (typeof text !== "string") {
        problems.push(`${code}: ${key} is not a text`);
        continue;
      }
      const want = placeholdersOf(en[key] as string).join(",");
      const got = placeholdersOf(text).join(",");
      if (want !== got) problems.push(`${code}: ${key} has placeholders {${got}}, expected {${want}}`);
      if (emptyKeys.has(key) ? text !== "" : text.trim() === "")
        problems.push(`${code}: ${key} ${emptyKeys.has(key) ? "must be empty" : "is empty"}`);
    }
    for (const key of Object.keys(table))
      if (!Object.prototype.hasOwnProperty.call(en, key)) problems.push(`${code}: extra key ${key}`);
    if (table["app.title"] !== "Velkora") problems.push(`${code}: app.title must be "Velkora"`);
    if (!(table["windowClose.title"] ?? "").includes("Velkora"))
      problems.push(`${code}: windowClose.title must name Velkora`);
  }
  return problems;
}

// Run as a script (not when the catalogue test imports it).
if (process.env.VITEST === undefined) {
  const problems = checkMessages(catalogue);
  for (const problem of problems) console.error(problem);
  if (problems.length > 0) process.exit(1);
  console.log(`catalogue: ${expectedLocales.length} locales × ${expectedKeyCount} keys, sound`);
}
