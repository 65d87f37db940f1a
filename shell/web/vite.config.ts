import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";

// The build lands in ../dist, from which the shell's build makes the embedded asset table:
// every file there is served under its path, the hashed ones under /assets/.
export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: "../dist",
    emptyOutDir: true,
    assetsDir: "assets",
  },
});
