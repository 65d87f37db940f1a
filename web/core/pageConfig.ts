// The build and test settings both pages share: the React plugin, the build into the page's
// ../dist (from which the shell's build makes the embedded asset table: every file there is
// served under its path, the hashed ones under /assets/), and Vitest's settings.
import react from "@vitejs/plugin-react";
import { readFileSync } from "node:fs";
import { basename, dirname, resolve } from "node:path";
import type { PreRenderedChunk } from "rollup";
import type { Plugin, UserConfig } from "vite";
import { KIT_GLOBAL_CSS_ID, KIT_SYSTEM_MODULE, kitGlobalCss, withoutKitGlobalStyles } from "./src/theme/kitGlobalCss";
import type { ViteUserConfig } from "vitest/config";

/**
 * The file name of a chunk loaded on demand: a view folder's index module names its chunk after the
 * folder ("settings-<hash>.js"), so that only the main script is called index.
 */
export function chunkFileName(chunk: PreRenderedChunk): string {
  const module = chunk.facadeModuleId ?? chunk.moduleIds[chunk.moduleIds.length - 1];
  const name = chunk.name === "index" && module ? basename(dirname(module)) : "[name]";
  return `assets/${name}-[hash].js`;
}

/**
 * The version the page shows as its own (App Version in Browser mode): the one the build is given
 * in VITE_VELKORA_VERSION, else the version of the page's package (the project's version, which
 * the shells carry too), read from the folder the build runs in.
 */
export function pageVersion(folder = process.cwd()): string {
  const given = process.env.VITE_VELKORA_VERSION?.trim();
  if (given) return given;
  try {
    const version = (JSON.parse(readFileSync(resolve(folder, "package.json"), "utf8")) as { version?: unknown }).version;
    return typeof version === "string" ? version : "";
  } catch {
    return "";
  }
}

/** Makes the component kit's global style sheet that a page imports (src/theme/kitGlobalCss.ts). */
export function kitGlobalCssPlugin(): Plugin {
  const resolved = `\0${KIT_GLOBAL_CSS_ID}`;
  return {
    name: "velkora-kit-global-css",
    resolveId: (id) => (id === KIT_GLOBAL_CSS_ID ? resolved : null),
    async load(id) {
      if (id !== resolved) return null;
      const { kitSystem } = await import("./src/theme/system");
      return kitGlobalCss(kitSystem());
    },
  };
}

/** Bundles the kit's system module without its global styles (withoutKitGlobalStyles). */
export function kitSystemPlugin(): Plugin {
  return {
    name: "velkora-kit-system",
    transform: (code, id) => (KIT_SYSTEM_MODULE.test(id.split("?")[0] ?? id) ? { code: withoutKitGlobalStyles(code), map: null } : null),
  };
}

/**
 * Has the document fetch the chunks that the page's entry loads itself (the start chunk, which the
 * entry imports once the first frame is drawn): the web view then fetches it while it draws that
 * frame, and the entry's import finds it at hand.
 */
export function entryChunkPreloadPlugin(): Plugin {
  return {
    name: "velkora-entry-chunk-preload",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler: (_html, context) =>
        (context.chunk?.dynamicImports ?? []).map((file) => ({
          tag: "link",
          attrs: { rel: "modulepreload", crossorigin: true, href: `/${file}` },
          injectTo: "head" as const,
        })),
    },
  };
}

export const pageViteConfig: UserConfig = {
  plugins: [react(), kitGlobalCssPlugin(), kitSystemPlugin(), entryChunkPreloadPlugin()],
  base: "/",
  // Scripts written in ASCII alone (other characters escaped): the web view holds such a script's
  // text in one byte per character, half the memory, and reads it faster, where one character
  // beyond Latin-1 would make it two bytes per character throughout.
  esbuild: { charset: "ascii" },
  define: { "import.meta.env.VITE_VELKORA_VERSION": JSON.stringify(pageVersion()) },
  build: {
    outDir: "../dist",
    emptyOutDir: true,
    assetsDir: "assets",
    rollupOptions: { output: { chunkFileNames: chunkFileName } },
  },
};

/**
 * Page logic runs in Node; files that need a DOM (components, browser storage, the document's
 * language) say so with a `@vitest-environment happy-dom` comment at their top.
 */
export const pageVitestConfig: ViteUserConfig = {
  plugins: [react()],
  test: {
    include: ["src/**/*.test.{ts,tsx}"],
    environment: "node",
    pool: "threads",
    poolOptions: { threads: { maxThreads: 2, minThreads: 1 } },
    restoreMocks: true,
    // A loaded two-core machine renders the first component of a file slowly (the kit's styles).
    testTimeout: 20_000,
  },
};
