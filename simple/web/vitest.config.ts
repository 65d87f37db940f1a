import { defineConfig } from "vitest/config";
import { pageVitestConfig } from "../../web/core/pageConfig";

export default defineConfig(pageVitestConfig);
