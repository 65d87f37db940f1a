// The locale a page starts in: the chosen code when it is a supported one (trimmed, exactly),
// else the first of the browser's languages that is supported or shares its language part (what
// stands before the first "-") with a supported code (the first such code in sorted order), else
// the fallback. Where the chosen code is kept is each interface's own affair.

export const FALLBACK_LOCALE = "en-US";

const languagePart = (tag: string) => tag.split("-")[0] ?? tag;

export function chooseLocale(
  chosen: string | null | undefined,
  browserTags: readonly (string | null | undefined)[],
  supported: readonly string[],
  fallback: string = FALLBACK_LOCALE,
): string {
  const wanted = chosen?.trim();
  if (wanted && supported.includes(wanted)) return wanted;
  const sorted = [...supported].sort();
  for (const entry of browserTags) {
    const tag = entry?.trim();
    if (!tag) continue;
    if (supported.includes(tag)) return tag;
    const match = sorted.find((code) => languagePart(code) === languagePart(tag));
    if (match !== undefined) return match;
  }
  return fallback;
}

/** The browser's preferred language followed by its list of preferred languages. */
export function browserLanguages(): string[] {
  const nav = (globalThis as { navigator?: Navigator }).navigator;
  if (!nav) return [];
  return [nav.language, ...(nav.languages ?? [])].filter((tag): tag is string => typeof tag === "string");
}
