import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

// Page logic runs in Node; files that need a DOM (components, browser storage, the document's
// language) say so with a `@vitest-environment happy-dom` comment at their top.
export default defineConfig({
  plugins: [react()],
  test: {
    include: ["src/**/*.test.{ts,tsx}"],
    environment: "node",
    pool: "threads",
    poolOptions: { threads: { maxThreads: 2, minThreads: 1 } },
    restoreMocks: true,
  },
});
