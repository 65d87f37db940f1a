// The component kit's system: its default theme with only the recipes of the kit's parts that the
// pages use (so that the pages carry no styles of the others), and semantic colour tokens that
// point at the style sheet's variables, so kit parts and hand-styled parts change scheme together.
import { createSystem, defaultBaseConfig, defineConfig, type SystemContext } from "@chakra-ui/react";
import { sliderAnatomy } from "@chakra-ui/react/anatomy";
import {
  animationStyles,
  breakpoints,
  buttonRecipe,
  colorPickerSlotRecipe,
  cssVarsPrefix,
  cssVarsRoot,
  dialogSlotRecipe,
  globalCss,
  hoverCardSlotRecipe,
  inputRecipe,
  keyframes,
  layerStyles,
  menuSlotRecipe,
  popoverSlotRecipe,
  qrCodeSlotRecipe,
  selectSlotRecipe,
  semanticTokens,
  sliderSlotRecipe,
  spinnerRecipe,
  switchSlotRecipe,
  textStyles,
  toastSlotRecipe,
  tokens,
  tooltipSlotRecipe,
} from "@chakra-ui/react/theme";

// The colour palettes that neither the pages nor the recipes kept below name: gray is the kit's
// neutral, red, orange, green and blue are what its error, warning, success and info colours point
// at. Each palette left out spares the system's start the tokens it builds for the palette and the
// page's style sheet some 40 of its variables' declarations and uses.
const unusedPalettes: ReadonlySet<string> = new Set(["yellow", "teal", "cyan", "purple", "pink"]);

function withoutUnusedPalettes<T extends object>(colors: T | undefined): T | undefined {
  if (!colors) return colors;
  return Object.fromEntries(Object.entries(colors).filter(([name]) => !unusedPalettes.has(name))) as T;
}

// The kit's semantic tokens hold a light and a dark value, the dark one for a page that sets the
// kit's "dark" class. The pages never set it: they follow the system's scheme through their own
// variables (tokens.css), so a token keeps its light value alone, which the page's style sheet
// declares on the root as before, without the dark rules that never applied.
function lightValue(value: unknown): unknown {
  if (value === null || typeof value !== "object" || Array.isArray(value)) return value;
  const keys = Object.keys(value);
  const byScheme = value as { _light?: unknown };
  return keys.includes("_light") && keys.every((key) => key === "_light" || key === "_dark") ? byScheme._light : value;
}

function withLightValues<T>(tokens: T): T {
  if (tokens === null || typeof tokens !== "object" || Array.isArray(tokens)) return tokens;
  return Object.fromEntries(
    Object.entries(tokens).map(([name, entry]) => [
      name,
      name === "value" ? lightValue(entry) : withLightValues(entry),
    ]),
  ) as T;
}

/** The kit's default theme, its recipes cut down to the parts the pages draw. */
export const kitConfig = defineConfig({
  preflight: true,
  cssVarsPrefix,
  cssVarsRoot,
  globalCss,
  theme: {
    breakpoints,
    keyframes,
    tokens: { ...tokens, colors: withoutUnusedPalettes(tokens.colors) },
    semanticTokens: withLightValues({ ...semanticTokens, colors: withoutUnusedPalettes(semanticTokens.colors) }),
    textStyles,
    layerStyles,
    animationStyles,
    // Close buttons and icon buttons are the kit's buttons.
    recipes: { button: buttonRecipe, input: inputRecipe, spinner: spinnerRecipe },
    slotRecipes: {
      colorPicker: colorPickerSlotRecipe,
      dialog: dialogSlotRecipe,
      hoverCard: hoverCardSlotRecipe,
      menu: menuSlotRecipe,
      popover: popoverSlotRecipe,
      qrCode: qrCodeSlotRecipe,
      select: selectSlotRecipe,
      slider: sliderSlotRecipe,
      switch: switchSlotRecipe,
      toast: toastSlotRecipe,
      tooltip: tooltipSlotRecipe,
    },
  },
});

const token = (value: string) => ({ value });

export const themeConfig = defineConfig({
  globalCss: {
    html: { bg: "bg", colorPalette: "accent" },
  },
  theme: {
    semanticTokens: {
      colors: {
        fg: { DEFAULT: token("var(--text-primary)"), muted: token("var(--text-secondary)") },
        bg: {
          DEFAULT: token("var(--bg-app)"),
          muted: token("var(--bg-card)"),
          panel: token("var(--bg-context-menu)"),
        },
        border: {
          DEFAULT: token("var(--border-strong)"),
          muted: token("var(--border-subtle)"),
          subtle: token("var(--border-subtle)"),
        },
        accent: {
          solid: token("var(--accent-color)"),
          contrast: token("var(--accent-text)"),
          fg: token("var(--accent-color)"),
          muted: token("color-mix(in srgb, var(--accent-color) 20%, transparent)"),
          subtle: token("color-mix(in srgb, var(--accent-color) 15%, transparent)"),
          emphasized: token("var(--accent-hover)"),
          focusRing: token("var(--accent-color)"),
        },
      },
    },
    slotRecipes: {
      slider: {
        slots: sliderAnatomy.keys(),
        variants: {
          variant: {
            outline: { thumb: { bg: "var(--slider-thumb-bg)" } },
          },
        },
      },
    },
  },
});

/** The system with the kit's global styles: the page's build makes its style sheet from them (kitGlobalCss.ts). */
export function kitSystem(): SystemContext {
  return createSystem(defaultBaseConfig, kitConfig, themeConfig);
}

/**
 * The system that the pages hand to the kit's provider: `kitSystem()` without the global styles,
 * which the page's build has put into its style sheet instead (the theme's variables too, which the
 * kit makes with every system). Its provider inserts none of them; in a page, the kit's system
 * module is bundled so that it makes none either (kitSystemPlugin in pageConfig.ts).
 */
export const pageSystem: SystemContext = { ...kitSystem(), _global: [] };
