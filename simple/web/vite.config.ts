import { defineConfig } from "vite";
import { pageViteConfig } from "../../web/core/pageConfig";

export default defineConfig(pageViteConfig);
