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
    semanticTokens: { ...semanticTokens, colors: withoutUnusedPalettes(semanticTokens.colors) },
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

export const system = createSystem(defaultBaseConfig, kitConfig, themeConfig);

/**
 * The system that the pages hand to the kit's provider: `system` without its global styles, which
 * the page's build puts into its style sheet (kitGlobalCss.ts) instead.
 */
export const pageSystem: SystemContext = { ...system, _global: [] };
