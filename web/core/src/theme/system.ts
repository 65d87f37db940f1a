// The component kit's system: its default theme, with semantic colour tokens that point at the
// style sheet's variables, so kit parts and hand-styled parts change scheme together.
import { createSystem, defaultConfig, defineConfig } from "@chakra-ui/react";
import { sliderAnatomy } from "@chakra-ui/react/anatomy";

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

export const system = createSystem(defaultConfig, themeConfig);
