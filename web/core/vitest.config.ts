import { defineConfig } from "vitest/config";
import { pageVitestConfig } from "./pageConfig";

export default defineConfig(pageVitestConfig);
