import { defineConfig } from "vitest/config";
import { pageVitestConfig } from "../../web/core/pageConfig";

export default defineConfig({
  ...pageVitestConfig,
  test: { ...pageVitestConfig.test, setupFiles: ["src/test/setup.ts"] },
});
