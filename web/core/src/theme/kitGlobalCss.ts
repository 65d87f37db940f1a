// The component kit's global style sheet (its reset, base styles and theme variables, some 40 kB of
// rules), made when a page is built: the page links it as a style sheet of its own, and the kit's
// provider, given `pageSystem`, no longer serialises and inserts these rules while the first
// screen is drawn.
import createCache from "@emotion/cache";
import { serializeStyles } from "@emotion/serialize";
import type { SystemContext } from "@chakra-ui/react";

/** The module id under which a page imports the sheet; the build's plugin makes it (pageConfig.ts). */
export const KIT_GLOBAL_CSS_ID = "virtual:velkora-kit-global.css";

/**
 * The rules that the kit's provider inserts for `system`: the statement that orders its layers,
 * then its global styles, through the same serialiser and style processor (vendor prefixes
 * included) as the provider's.
 */
export function kitGlobalCss(system: SystemContext): string {
  const cache = createCache({ key: "css" });
  const rules: string[] = [];
  // The cache hands each finished rule to the sheet it is given (in a browser) or gives them back
  // (elsewhere); this sheet only keeps them.
  const keeper = { insert: (rule: string) => void rules.push(rule) } as unknown as Parameters<typeof cache.insert>[2];
  for (const styles of [system.layers.atRule, system._global]) {
    const given = cache.insert("", serializeStyles([styles], cache.registered), keeper, false);
    if (typeof given === "string") rules.push(given);
  }
  return `${rules.join("\n")}\n`;
}

/** The kit's module that makes a system (createSystem), as the page's build resolves it. */
export const KIT_SYSTEM_MODULE = /[\\/]@chakra-ui[\\/]react[\\/]dist[\\/]esm[\\/]styled-system[\\/]system\.js$/;

const KIT_GLOBAL_STYLES = "const _global = [getPreflightCss(), getGlobalCss(), getTokenCss()];";

/**
 * The kit's system module as the pages bundle it: a system made there holds no global styles (the
 * page's style sheet has them), so that making one no longer serialises them, the theme's
 * variables above all (a third of the system's start). Fails, and with it the build, when the kit
 * makes them otherwise than this expects.
 */
export function withoutKitGlobalStyles(source: string): string {
  if (!source.includes(KIT_GLOBAL_STYLES))
    throw new Error("The component kit's system module makes its global styles otherwise than the page's build expects");
  return source.replace(KIT_GLOBAL_STYLES, "const _global = [];");
}
